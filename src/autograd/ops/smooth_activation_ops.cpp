#include "autograd/ops/smooth_activation_ops.h"

#include <cmath>

#include "autograd/ops/op_shapes.h"

namespace zorvane::autograd::ops {

namespace {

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
    // Eigen's vectorised tanh clamps large |x| to +-1 instead of forming exp(2x),
    // so it cannot overflow; NaN passes through.
    out_->data.array() = input_->data.array().tanh();
}

void TanhOp::backward() {
    if (!ready_for_backward(*input_, *out_, "TanhOp.backward")) return;
    const float* y = out_->data.data();
    const float* g = out_->grad.data();
    float* dx = input_->grad.data();
    const Index n = input_->data.size();
    for (Index k = 0; k < n; ++k) dx[k] += g[k] * (1.0f - y[k] * y[k]);
}

SigmoidOp::SigmoidOp(Tensor* input, Tensor* out) : input_(input), out_(out) {}

void SigmoidOp::forward() {
    shape_output(*out_, input_->data.rows(), input_->data.cols());
    const float* x = input_->data.data();
    float* y = out_->data.data();
    const Index n = input_->data.size();
    // exp of a non-positive argument only: 1 / (1 + e^-x) for x >= 0 and
    // e^x / (1 + e^x) below, so neither branch overflows.
    for (Index k = 0; k < n; ++k) {
        const float e = std::exp(-std::fabs(x[k]));
        const float s = 1.0f / (1.0f + e);
        y[k] = x[k] >= 0.0f ? s : (x[k] < 0.0f ? e * s : x[k]);
    }
}

void SigmoidOp::backward() {
    if (!ready_for_backward(*input_, *out_, "SigmoidOp.backward")) return;
    const float* y = out_->data.data();
    const float* g = out_->grad.data();
    float* dx = input_->grad.data();
    const Index n = input_->data.size();
    for (Index k = 0; k < n; ++k) dx[k] += g[k] * (y[k] * (1.0f - y[k]));
}

}  // namespace zorvane::autograd::ops
