/*
 * Applies the two rectifiers element by element over flat storage. The forward passes shape and
 * overwrite the output; the backward passes add into the input gradient, reading the slope from
 * the input values again, so those must be unchanged since forward.
 */
#include "autograd/ops/activation_ops.h"

#include "autograd/ops/op_shapes.h"
#include "kernels/activation.h"

namespace zorvane::autograd::ops {

namespace {

// Common guards of both backward passes; false when there is nothing to do.
bool ready_for_backward(const Tensor& input, const Tensor& out, const char* context) {
    // Tested first, because an untracked input needs no gradient of matching shape.
    if (!input.requires_grad) return false;
    require_grad_matches(input, "the input", context);
    // The backward loops take their length from the input data alone, so both gradients must match
    // it or the raw pointers would run out of bounds.
    require_same_shape(out.grad, "the output gradient", input.data, "the input", context);
    return true;
}

}  // namespace

ReLUOp::ReLUOp(Tensor* input, Tensor* out) : input_(input), out_(out) {}

void ReLUOp::forward() {
    // Done before taking y, since resizing can replace the output's storage.
    shape_output(*out_, input_->data.rows(), input_->data.cols());
    const float* x = input_->data.data();
    float* y = out_->data.data();
    const Index n = input_->data.size();
    for (Index k = 0; k < n; ++k) y[k] = kernels::rectify(x[k]);
}

void ReLUOp::backward() {
    if (!ready_for_backward(*input_, *out_, "ReLUOp.backward")) return;
    const float* x = input_->data.data();
    const float* g = out_->grad.data();
    float* dx = input_->grad.data();
    const Index n = input_->data.size();
    // Adds rather than assigns, so a tensor read by several ops collects every contribution.
    for (Index k = 0; k < n; ++k) dx[k] += kernels::rectify_gradient(g[k], x[k]);
}

LeakyReLUOp::LeakyReLUOp(Tensor* input, Tensor* out, float alpha)
    : input_(input), out_(out), alpha_(alpha) {}

void LeakyReLUOp::forward() {
    shape_output(*out_, input_->data.rows(), input_->data.cols());
    const float* x = input_->data.data();
    float* y = out_->data.data();
    const float alpha = alpha_;
    const Index n = input_->data.size();
    for (Index k = 0; k < n; ++k) y[k] = kernels::leaky_rectify(x[k], alpha);
}

void LeakyReLUOp::backward() {
    if (!ready_for_backward(*input_, *out_, "LeakyReLUOp.backward")) return;
    const float* x = input_->data.data();
    const float* g = out_->grad.data();
    float* dx = input_->grad.data();
    const float alpha = alpha_;
    const Index n = input_->data.size();
    // Zero takes the alpha branch: with g = 5 and alpha = 0.1, inputs -1, 0 and 2 add 0.5, 0.5 and
    // 5.
    for (Index k = 0; k < n; ++k) dx[k] += kernels::leaky_rectify_gradient(g[k], x[k], alpha);
}

}  // namespace zorvane::autograd::ops
