#include "kernels/activation.h"

#include "kernels/join.h"
#include "kernels/threads.h"

#include <algorithm>
#include <cmath>

namespace zorvane::kernels {

namespace {

namespace ei = Eigen::internal;
constexpr Index kLanes = ei::packet_traits<float>::size;

// Values a forward epilogue's activation pass takes per call: whole rows, still in
// the first-level cache from the bias pass before it. Re-measured by
// benchmarks/kernel_thresholds.cpp: `epilogue-block`.
constexpr Index kEpilogueElements = 2048;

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

void bias_activation_rows(const float* bias, Activation act, float alpha, float* out, Index rows,
                          Index n, const float* residual) {
    // Several rows per activation call: for a narrow layer, a call per row costs
    // more than its arithmetic.
    const Index rows_per_call = std::max<Index>(1, kEpilogueElements / std::max<Index>(n, 1));
    for (Index r0 = 0; r0 < rows; r0 += rows_per_call) {
        const Index count = std::min(rows_per_call, rows - r0);
        float* block = out + r0 * n;
        if (bias != nullptr) {
            for (Index r = 0; r < count; ++r) {
                float* row = block + r * n;
                for (Index j = 0; j < n; ++j) row[j] = row[j] + bias[j];
            }
        }
        apply_activation(act, alpha, block, block, count * n);
        if (residual != nullptr) add_forward(block, n, residual + r0 * n, n, count, n, block, n);
    }
}

namespace {

// dx = 0 + grad (what a cleared gradient receives), or dx += grad where Add.
template <bool Add>
void gradient_pass(Activation act, float alpha, const float* g, const float* v, float* dx,
                   Index n) {
    auto take = [dx](Index k, float grad) { dx[k] = (Add ? dx[k] : 0.0f) + grad; };
    switch (act) {
        case Activation::none:
            for (Index k = 0; k < n; ++k) take(k, g[k]);
            return;
        case Activation::relu:
            for (Index k = 0; k < n; ++k) take(k, rectify_gradient(g[k], v[k]));
            return;
        case Activation::leaky_relu:
            for (Index k = 0; k < n; ++k) take(k, leaky_rectify_gradient(g[k], v[k], alpha));
            return;
        case Activation::tanh:
            for (Index k = 0; k < n; ++k) take(k, tanh_gradient(g[k], v[k]));
            return;
        case Activation::sigmoid:
            for (Index k = 0; k < n; ++k) take(k, sigmoid_gradient(g[k], v[k]));
            return;
    }
}

}  // namespace

void activation_gradient(Activation act, float alpha, const float* g, const float* v, float* dx,
                         Index n) {
    gradient_pass<false>(act, alpha, g, v, dx, n);
}

void add_activation_gradient(Activation act, float alpha, const float* g, const float* v, float* dx,
                             Index n) {
    gradient_pass<true>(act, alpha, g, v, dx, n);
}

namespace {

constexpr ActivationRow kActivations[] = {
    {Activation::none, "none", "IdentityOp.backward", nullptr, false},
    {Activation::relu, "relu", "ReLUOp.backward", "Relu", false},
    {Activation::leaky_relu, "leaky_relu", "LeakyReLUOp.backward", "LeakyRelu", false},
    {Activation::tanh, "tanh", "TanhOp.backward", "Tanh", true},
    {Activation::sigmoid, "sigmoid", "SigmoidOp.backward", "Sigmoid", true},
};

}  // namespace

const ActivationRow& activation_row(Activation act) { return kActivations[static_cast<int>(act)]; }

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

void backward_epilogue(Activation act, float alpha, const float* g, const float* v, float* dx,
                       Index rows, Index n, float* sums, float* residual_grad, bool assign) {
    // Re-measured by benchmarks/kernel_thresholds.cpp: `backward-threads`.
    constexpr double kMinElementsPerThread = 1 << 16;
    constexpr Index kGrain = 16;  // a cache line of floats: threads never write the same line
    const bool derive = act != Activation::none;
    const int threads = threads_for(static_cast<double>(rows) * static_cast<double>(n), n / kGrain,
                                    kMinElementsPerThread);
    run_on_threads(threads, [&](int t) {
        Index first = 0, last = 0;
        share_of(n, threads, t, kGrain, first, last);
        const Index width = last - first;
        if (width <= 0) return;
        if (sums != nullptr && rows == 0) std::fill(sums + first, sums + last, 0.0f);
        for (Index r = 0; r < rows; ++r) {
            const Index at = r * n + first;
            const float* received = g + at;
            if (residual_grad != nullptr) {
                add_backward(received, width, 1, width, residual_grad + at, width, assign);
            }
            if (derive) {
                activation_gradient(act, alpha, g + at, v + at, dx + at, width);
                received = dx + at;
            }
            if (sums == nullptr) continue;
            float* s = sums + first;
            if (r == 0) {
                std::copy_n(received, width, s);
            } else {
                for (Index j = 0; j < width; ++j) s[j] += received[j];
            }
        }
    });
}

}  // namespace zorvane::kernels
