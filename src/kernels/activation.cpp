#include "kernels/activation.h"

#include <algorithm>
#include <cmath>

namespace zorvane::kernels {

namespace {

namespace ei = Eigen::internal;
constexpr Index kLanes = ei::packet_traits<float>::size;

}  // namespace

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

void apply_activation(Activation act, float alpha, const float* x, float* y, Index n) {
    switch (act) {
        case Activation::none:
            if (x != y) std::copy_n(x, n, y);
            return;
        case Activation::relu:
            for (Index k = 0; k < n; ++k) y[k] = rectify(x[k]);
            return;
        case Activation::leaky_relu:
            for (Index k = 0; k < n; ++k) y[k] = leaky_rectify(x[k], alpha);
            return;
        case Activation::tanh:
            tanh_values(x, y, n);
            return;
        case Activation::sigmoid:
            sigmoid_values(x, y, n);
            return;
    }
}

void activation_gradient(Activation act, float alpha, const float* g, const float* v, float* dx,
                         Index n) {
    switch (act) {
        case Activation::none:
            for (Index k = 0; k < n; ++k) dx[k] = 0.0f + g[k];
            return;
        case Activation::relu:
            for (Index k = 0; k < n; ++k) dx[k] = 0.0f + rectify_gradient(g[k], v[k]);
            return;
        case Activation::leaky_relu:
            for (Index k = 0; k < n; ++k) dx[k] = 0.0f + leaky_rectify_gradient(g[k], v[k], alpha);
            return;
        case Activation::tanh:
            for (Index k = 0; k < n; ++k) dx[k] = 0.0f + tanh_gradient(g[k], v[k]);
            return;
        case Activation::sigmoid:
            for (Index k = 0; k < n; ++k) dx[k] = 0.0f + sigmoid_gradient(g[k], v[k]);
            return;
    }
}

void column_sums(const float* g, Index rows, Index n, float* sums, float* also_into) {
    if (rows == 0) {
        for (Index j = 0; j < n; ++j) sums[j] = 0.0f;
        return;
    }
    for (Index r = 0; r < rows; ++r) {
        const float* row = g + r * n;
        if (r == 0) {
            for (Index j = 0; j < n; ++j) sums[j] = row[j];
        } else {
            for (Index j = 0; j < n; ++j) sums[j] += row[j];
        }
        if (also_into != nullptr) {
            float* into = also_into + r * n;
            for (Index j = 0; j < n; ++j) into[j] += row[j];
        }
    }
}

}  // namespace zorvane::kernels
