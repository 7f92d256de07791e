/*
 * Applies an element-wise activation and its gradient by handing whole matrices to the kernels as
 * flat runs of floats. Backward reads values left in the tensors, so it must follow a forward on
 * the same data.
 */
#include "autograd/ops/activation_ops.h"

#include "autograd/ops/op_shapes.h"

namespace zorvane::autograd::ops {

ActivationOp::ActivationOp(Tensor* input, Tensor* out, kernels::Activation act, float alpha)
    : input_(input), out_(out), act_(act), alpha_(alpha) {}

void ActivationOp::forward() {
    shape_output(*out_, input_->data.rows(), input_->data.cols());
    kernels::apply_activation(act_, alpha_, input_->data.data(), out_->data.data(),
                              input_->data.size());
}

void ActivationOp::backward() {
    if (!input_->requires_grad) return;
    const kernels::ActivationRow& row = kernels::activation_row(act_);
    const char* context = row.backward_name;
    // The kernel gets bare pointers and a single element count, so mismatched shapes have to be
    // caught before the call.
    require_grad_matches(*input_, "the input", context);
    require_same_shape(out_->grad, "the output gradient", input_->data, "the input", context);
    const bool from_output = row.derivative_from == kernels::DerivativeFrom::output;
    // The output values matter only when the slope is computed from them, so their shape is
    // checked only then.
    if (from_output) {
        require_same_shape(out_->data, "the output", input_->data, "the input", context);
    }
    const Tensor& from = from_output ? *out_ : *input_;
    kernels::add_activation_gradient(act_, alpha_, out_->grad.data(), from.data.data(),
                                     input_->grad.data(), input_->data.size());
}

}  // namespace zorvane::autograd::ops
