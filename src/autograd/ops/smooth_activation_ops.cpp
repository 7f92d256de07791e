#include "autograd/ops/smooth_activation_ops.h"

#include <cmath>

#include <Eigen/Core>

#include "autograd/ops/op_shapes.h"

namespace zorvane::autograd::ops {

namespace {

namespace ei = Eigen::internal;
using Packet = ei::packet_traits<float>::type;
constexpr Index kLanes = ei::packet_traits<float>::size;

bool ready_for_backward(const Tensor& input, const Tensor& out, const char* context) {
    if (!input.requires_grad) return false;
    require_grad_matches(input, "the input", context);
    require_same_shape(out.grad, "the output gradient", input.data, "the input", context);
    require_same_shape(out.data, "the output", input.data, "the input", context);
    return true;
}

}  // namespace

TanhOp::TanhOp(Tensor* input, Tensor* out) : input_(input), out_(out) {}

void tanh_values(const float* x, float* y, Index n) {
    // Eigen's vectorised tanh clamps large |x| to +-1 instead of forming exp(2x),
    // so it cannot overflow; NaN passes through. The last few values go through
    // the same vector code in a zero-padded packet: Eigen's scalar fallback rounds
    // differently, and a value's bits would then depend on where it sits.
    Index k = 0;
    for (; k + kLanes <= n; k += kLanes) ei::pstoreu(y + k, ei::ptanh(ei::ploadu<Packet>(x + k)));
    if (k == n) return;
    alignas(64) float lanes[kLanes] = {};
    for (Index i = k; i < n; ++i) lanes[i - k] = x[i];
    ei::pstore(lanes, ei::ptanh(ei::pload<Packet>(lanes)));
    for (Index i = k; i < n; ++i) y[i] = lanes[i - k];
}

void sigmoid_values(const float* x, float* y, Index n) {
    // exp of a non-positive argument only: 1 / (1 + e^-x) for x >= 0 and
    // e^x / (1 + e^x) below, so neither branch overflows.
    for (Index k = 0; k < n; ++k) {
        const float e = std::exp(-std::fabs(x[k]));
        const float s = 1.0f / (1.0f + e);
        y[k] = x[k] >= 0.0f ? s : (x[k] < 0.0f ? e * s : x[k]);
    }
}

void TanhOp::forward() {
    shape_output(*out_, input_->data.rows(), input_->data.cols());
    tanh_values(input_->data.data(), out_->data.data(), input_->data.size());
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
    sigmoid_values(input_->data.data(), out_->data.data(), input_->data.size());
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
