// Layer: the abstract model component. Given a tape and an input tensor it
// allocates its outputs on the tape, computes them at once and, when the tape
// records, appends the ops that carry gradients back.
#pragma once

#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "autograd/op.h"
#include "autograd/tape.h"
#include "autograd/tensor.h"

namespace zorvane::core {

using autograd::Tape;
using autograd::Tensor;

class Layer : public std::enable_shared_from_this<Layer>, public autograd::TensorOwner {
public:
    virtual ~Layer() = default;

    std::shared_ptr<const void> share_ownership() const override { return weak_from_this().lock(); }

    // Returns a tensor owned by `tape`.
    virtual Tensor* forward(Tape* tape, Tensor* input) = 0;

    // The layer's own trainable tensors, in a fixed order; empty by default.
    virtual std::vector<Tensor*> parameters();

    // The layer's own tensors that are saved with its weights but never trained
    // (running statistics, say), in a fixed order; empty by default. Optimizers and
    // regularizers see parameters() only; the weights file keeps these after them.
    virtual std::vector<Tensor*> state();

    // Calls visit(t) for each of parameters(), in order. Layers override it to do
    // so without building the list, for the runtimes that check a model before
    // every call.
    class ParameterVisitor {
    public:
        virtual void visit(Tensor* parameter) = 0;

    protected:
        ~ParameterVisitor() = default;
    };
    virtual void visit_parameters(ParameterVisitor& visitor);
};

// The last step of the recording protocol: run the freshly built op once so its
// output holds values, then hand it to the tape if the tape records. A recorded op
// keeps alive the owners of `operands` that are not the tape itself (an input
// pushed on another tape, a parameter of a layer nobody else keeps).
void run_and_record(Tape& tape, std::shared_ptr<autograd::Op> op,
                    std::initializer_list<const Tensor*> operands = {});

// run_and_record for an op built from `args`. A tape that does not record (the one
// predict uses) would drop the op at once, so the op then lives on the stack and
// an inference pass allocates no ops.
template <class OpT, class... Args>
void run_op(Tape& tape, std::initializer_list<const Tensor*> operands, Args&&... args) {
    if (!tape.record_ops()) {
        OpT op(std::forward<Args>(args)...);
        op.set_training(tape.training());
        op.forward();
        return;
    }
    run_and_record(tape, std::make_shared<OpT>(std::forward<Args>(args)...), operands);
}

}  // namespace zorvane::core
