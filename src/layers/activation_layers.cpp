/*
 * Runs one activation op over the input, tracking the same-shaped output only when the tape
 * records and the input itself needs a gradient.
 */
#include "layers/activation_layers.h"

#include "autograd/ops/activation_ops.h"

namespace zorvane::layers {

Tensor* ActivationLayer::forward(Tape* tape, Tensor* input) {
    const bool track = tape->record_ops() && input->requires_grad;
    Tensor* out = tape->alloc_tensor(input->data.rows(), input->data.cols(), track);
    core::run_op<autograd::ops::ActivationOp>(*tape, {input}, input, out, act_, alpha_);
    return out;
}

}  // namespace zorvane::layers
