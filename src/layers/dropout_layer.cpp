/*
 * Validates the drop probability at construction, then gives each forward pass a same-shaped
 * output and one op that shares the layer's generator, if it has one.
 */
#include "layers/dropout_layer.h"

#include "autograd/ops/dropout_op.h"

namespace zorvane::layers {

DropoutLayer::DropoutLayer(float p, std::optional<std::uint32_t> seed) : p_(p) {
    autograd::ops::require_dropout_probability(p, "DropoutLayer");
    // Made once here, so later passes do not restart from the seed.
    if (seed) keys_ = std::make_shared<kernels::EngineRng>(*seed);
}

Tensor* DropoutLayer::forward(Tape* tape, Tensor* input) {
    const bool track = tape->record_ops() && input->requires_grad;
    Tensor* out = tape->alloc_tensor(input->data.rows(), input->data.cols(), track);
    core::run_op<autograd::ops::DropoutOp>(*tape, {input}, input, out, p_, keys_);
    return out;
}

}  // namespace zorvane::layers
