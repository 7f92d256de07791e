// Op: the abstract differentiable primitive. Operands are fixed when an op is
// built, so the tape and the training graph can call forward/backward again and
// again without arguments. forward overwrites outputs; backward only adds into
// the gradients of inputs that track them.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "autograd/tensor.h"
#include "kernels/activation.h"

namespace zorvane::autograd {

// What an op computes, for the compile step that lowers a recorded trace into a
// program (and for describing and exporting a trace). Only the engine's own
// ops say more than `opaque`. The kinds after `concat` read one value and are run
// by the op itself in every runtime (see evaluate_rows).
enum class OpKind {
    opaque,
    matmul,
    add_bias,
    activation,
    add,
    concat,
    dropout,
    batch_norm,
    layer_norm,
    embedding,
    periodic_embedding,
    piecewise_linear_embedding,
};

struct OpDescription {
    OpKind kind = OpKind::opaque;
    Tensor* input = nullptr;      // the value read (a product's left operand)
    Tensor* parameter = nullptr;  // a product's weights, a bias, a normalisation's scale
    Tensor* output = nullptr;
    float alpha = 0.0f;       // a leaky rectifier's slope; a dropout's probability; a
                              // normalisation's epsilon
    Tensor* other = nullptr;  // the second value read by a two-input op (add, concat)
    kernels::Activation act = kernels::Activation::none;  // which, for an activation
};

// The name of what an op computes as descriptions and exports show it ("matmul",
// "relu", ...); "opaque" for an op nothing can look into.
const char* op_kind_name(const OpDescription& d);

class Op {
public:
    virtual ~Op() = default;
    virtual void forward() = 0;
    virtual void backward() = 0;

    // What the op computes; `opaque` (the default) for ops nothing can look into.
    virtual OpDescription describe() const { return {}; }
    // A name for messages that refuse the op.
    virtual std::string name() const;
    // The tensors the op holds, where it can tell (a Python-defined op: those among
    // its attributes); empty for the others. Read only to word messages, never on
    // the path of a replay that succeeds.
    virtual std::vector<const Tensor*> held_tensors() const { return {}; }

    // The evaluating forward of an op of a kind run by its op (dropout, the
    // normalisations, the embeddings), whose output rows each depend on that input
    // row alone when it evaluates: columns [first, last) of `rows` output rows (stride
    // ldo) from the same rows of its input (stride ldx), reading its parameters and
    // state but never writing them, so compiled inference can run blocks of rows on
    // any thread. The other ops do not have one (std::logic_error).
    virtual void evaluate_rows(const float* x, Index ldx, Index rows, float* out, Index ldo,
                               Index first, Index last) const;

    // What an op of a kind run by its op reads besides its input, for describing and
    // exporting its step (and for checking, before each call, that a compiled
    // program still fits them): its layer's trainable tensors and its saved,
    // untrained ones, each in the layer's order. Empty for the other ops.
    struct LayerTensors {
        std::vector<const Tensor*> parameters;
        std::vector<const Tensor*> state;
    };
    virtual LayerTensors layer_tensors() const { return {}; }

    // Whether the runtime running the op trains (a training step) or evaluates (a
    // prediction, an evaluation, a validation pass). Set by whoever runs the op
    // before it runs: the layer that builds it, from its tape, and each runtime
    // before a replay. An op whose forward differs between the two reads it there.
    bool training() const { return training_; }
    void set_training(bool training) { training_ = training; }

    // Shares ownership of `owner` (the tape or layer behind an operand that the
    // recording tape does not own) for as long as this op lives. Done once, when the
    // op is recorded; replays never touch it.
    void keep_alive(std::shared_ptr<const void> owner) {
        if (owner) kept_alive_.push_back(std::move(owner));
    }

private:
    std::vector<std::shared_ptr<const void>> kept_alive_;
    bool training_ = true;
};

}  // namespace zorvane::autograd
