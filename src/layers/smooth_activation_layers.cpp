/*
 * Both forward passes go through one helper, which allocates an output of the input's shape from
 * the tape and runs the op into it.
 */
#include "layers/smooth_activation_layers.h"

#include <memory>

#include "autograd/ops/smooth_activation_ops.h"

namespace zorvane::layers {

namespace {

template <class OpT>
Tensor* activate(Tape* tape, Tensor* input) {
    // With no weights to train, a recording tape tracks the output only if the input itself
    // requires a gradient.
    const bool track = tape->record_ops() && input->requires_grad;
    Tensor* out = tape->alloc_tensor(input->data.rows(), input->data.cols(), track);
    core::run_op<OpT>(*tape, {input}, input, out);
    return out;
}

}  // namespace

Tensor* TanhLayer::forward(Tape* tape, Tensor* input) {
    return activate<autograd::ops::TanhOp>(tape, input);
}

Tensor* SigmoidLayer::forward(Tape* tape, Tensor* input) {
    return activate<autograd::ops::SigmoidOp>(tape, input);
}

}  // namespace zorvane::layers
