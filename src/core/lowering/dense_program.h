// DenseProgram: a recorded forward pass lowered into a small graph of steps, the
// one compiled form that training replay, the full-batch objective, compiled
// inference and the ONNX export all read. A step reads one or two values and
// writes one. A dense step is a product with a layer's weights, a bias row and an
// activation, or any part of that chain, and may add a second value last (a
// residual connection); the other kinds are listed in step_kinds.h. A product,
// its bias, its activation and a residual add fuse into one step when nothing
// else reads the values between them.
//
// Lowering checks the recorded shapes against each other (every product's weights
// against the width it reads, every output against its inputs), so a forward pass
// that changed a tensor's shape in Python after its op ran is refused, never run
// with the wrong extents. The program holds the recorded ops, and through them
// every layer whose tensors it points into, for as long as it lives.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "autograd/op.h"
#include "autograd/tensor.h"
#include "core/lowering/step_kinds.h"
#include "kernels/activation.h"

namespace zorvane::core {

using autograd::Op;
using autograd::Tensor;
using kernels::Activation;

struct DenseStep {
    StepKind kind = StepKind::dense;
    int in = 0;                 // the value read first; 0 is the input
    int other = -1;             // the second value: an add's or a concatenation's, or a dense
                                // step's residual, added after everything else; -1 when none
    int out = 0;                // the value written
    Tensor* weights = nullptr;  // a product step when set
    Tensor* bias = nullptr;
    Activation act = Activation::none;
    float alpha = 0.0f;
    Index in_width = 0;
    Index other_width = 0;
    Index out_width = 0;
    // The recorded ops the step stands for (ops()[first_op + i], i < op_count) and
    // the tensors they write, in the same order; the last is the step's output.
    std::size_t first_op = 0;
    std::size_t op_count = 0;
    std::array<Tensor*, 4> written{};

    Tensor* output() const { return written[op_count - 1]; }
    // The values the step reads, in the order its ops' backward passes add into
    // their gradients: a residual's before the product's input.
    int reads(std::array<int, 2>& values) const;
    // Whether training replay runs the step's recorded ops rather than a fused
    // kernel: a kind run by its op, or a dense step without a product (an
    // activation or a bias on a value no product of its own wrote).
    bool runs_its_ops() const {
        return step_kind_row(kind).run_by_op || (kind == StepKind::dense && weights == nullptr);
    }
};

// Why a trace cannot be lowered.
enum class LoweringRefusal {
    none,
    opaque_op,         // an op the program cannot run (a Python-defined one, say)
    uncomputed_value,  // an op, or the result, reads a tensor no recorded op computed
    shape,             // shapes that do not fit together
    not_dense,         // dense ops combined in a way the program does not run
};

class DenseProgram;

struct Lowering {
    std::shared_ptr<const DenseProgram> program;  // null when refused
    LoweringRefusal refusal = LoweringRefusal::none;
    std::string why;  // names the op; empty when lowered
};

class DenseProgram {
public:
    // Lowers `ops`, recorded from `input` to `output`; the input had the traced
    // shape when the forward pass started. `keep` (the tape that owns the
    // input and the values) is held with the ops.
    static Lowering lower(const std::vector<std::shared_ptr<Op>>& ops, Tensor* input,
                          const Tensor* output, Index traced_rows, Index traced_cols,
                          std::shared_ptr<const void> keep);

    const std::vector<DenseStep>& steps() const { return steps_; }
    // Per value: its width; value 0 is the input.
    const std::vector<Index>& widths() const { return widths_; }
    // Per value: the tensor that holds it, for the values steps write and the input;
    // null for the values fused away inside a step.
    const std::vector<Tensor*>& tensors() const { return tensors_; }
    int output_value() const { return output_value_; }
    Tensor* input() const { return input_; }
    const Tensor* output() const { return output_; }
    const std::vector<std::shared_ptr<Op>>& ops() const { return ops_; }

    // Whether training can replay the steps fused: every step is a dense step with
    // weights, an add or a concatenation, every value a step writes is read by a
    // later step or is the output, and the last step writes the output. Empty when
    // so, else why not, naming the op.
    std::string training_refusal() const;

private:
    DenseProgram() = default;

    std::vector<std::shared_ptr<Op>> ops_;  // keep every layer the steps point into alive
    std::shared_ptr<const void> keep_;
    Tensor* input_ = nullptr;
    const Tensor* output_ = nullptr;
    std::vector<DenseStep> steps_;
    std::vector<Index> widths_;
    std::vector<Tensor*> tensors_;
    int output_value_ = 0;
};

}  // namespace zorvane::core
