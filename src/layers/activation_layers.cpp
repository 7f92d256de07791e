/*
 * Both rectifier layers forward through one helper, which takes an output of the input's shape
 * from the tape and runs the op into it.
 */
#include "layers/activation_layers.h"

#include <memory>

#include "autograd/ops/activation_ops.h"

namespace zorvane::layers {

namespace {

template <class OpT, class... Extra>
Tensor* rectify(Tape* tape, Tensor* input, Extra... extra) {
    // Without a recording tape or an input that wants gradients, the output is allocated
    // untracked.
    const bool track = tape->record_ops() && input->requires_grad;
    Tensor* out = tape->alloc_tensor(input->data.rows(), input->data.cols(), track);
    core::run_op<OpT>(*tape, {input}, input, out, extra...);
    return out;
}

}  // namespace

Tensor* ReLULayer::forward(Tape* tape, Tensor* input) {
    return rectify<autograd::ops::ReLUOp>(tape, input);
}

Tensor* LeakyReLULayer::forward(Tape* tape, Tensor* input) {
    return rectify<autograd::ops::LeakyReLUOp>(tape, input, alpha_);
}

}  // namespace zorvane::layers
