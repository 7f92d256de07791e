/*
 * Applies tanh and sigmoid element by element over flat buffers and adds their gradients into the
 * input. Forward shapes the output and then fills it; backward computes from those stored output
 * values, so forward must have run on the current input data first.
 */
#include "autograd/ops/smooth_activation_ops.h"

#include "autograd/ops/op_shapes.h"
#include "kernels/activation.h"

namespace zorvane::autograd::ops {

namespace {

// Returns false for an untracked input and throws when a shape differs. The backward loops index
// three buffers with one flat k up to the input's size, so a smaller output or gradient would be
// read past its end.
bool ready_for_backward(const Tensor& input, const Tensor& out, const char* context) {
    if (!input.requires_grad) return false;
    require_grad_matches(input, "the input", context);
    require_same_shape(out.grad, "the output gradient", input.data, "the input", context);
    require_same_shape(out.data, "the output", input.data, "the input", context);
    return true;
}

}  // namespace

TanhOp::TanhOp(Tensor* input, Tensor* out) : input_(input), out_(out) {}

void TanhOp::forward() {
    shape_output(*out_, input_->data.rows(), input_->data.cols());
    kernels::tanh_values(input_->data.data(), out_->data.data(), input_->data.size());
}

void TanhOp::backward() {
    if (!ready_for_backward(*input_, *out_, "TanhOp.backward")) return;
    const float* y = out_->data.data();
    const float* g = out_->grad.data();
    float* dx = input_->grad.data();
    const Index n = input_->data.size();
    for (Index k = 0; k < n; ++k) dx[k] += kernels::tanh_gradient(g[k], y[k]);
}

SigmoidOp::SigmoidOp(Tensor* input, Tensor* out) : input_(input), out_(out) {}

void SigmoidOp::forward() {
    shape_output(*out_, input_->data.rows(), input_->data.cols());
    kernels::sigmoid_values(input_->data.data(), out_->data.data(), input_->data.size());
}

void SigmoidOp::backward() {
    if (!ready_for_backward(*input_, *out_, "SigmoidOp.backward")) return;
    const float* y = out_->data.data();
    const float* g = out_->grad.data();
    float* dx = input_->grad.data();
    const Index n = input_->data.size();
    // With g = 2 and y = 0.5 this adds 2 * 0.5 * (1 - 0.5) = 0.5.
    for (Index k = 0; k < n; ++k) dx[k] += kernels::sigmoid_gradient(g[k], y[k]);
}

}  // namespace zorvane::autograd::ops
