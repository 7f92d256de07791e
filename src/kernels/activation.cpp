#include "kernels/activation.h"

#include "kernels/join.h"
#include "kernels/threads.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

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

namespace {

// GELU and SiLU have only a vector form: every value, the last few of an array
// included (in a zero-padded packet), goes through the same packet code, so its
// bits do not depend on where it sits or on n.
template <class F>
void map_packets(const float* x, float* y, Index n, F f) {
    Index k = 0;
    for (; k + kLanes <= n; k += kLanes) ei::pstoreu(y + k, f(ei::ploadu<Packet>(x + k)));
    if (k == n) return;
    alignas(64) float lanes[kLanes] = {};
    for (Index i = k; i < n; ++i) lanes[i - k] = x[i];
    ei::pstore(lanes, f(ei::pload<Packet>(lanes)));
    for (Index i = k; i < n; ++i) y[i] = lanes[i - k];
}

// dx[k] = (Add ? dx[k] : 0) + g[k] * f(x[k]), on the same terms.
template <bool Add, class F>
void map_gradient_packets(const float* g, const float* x, float* dx, Index n, F f) {
    auto step = [&f](const Packet& gk, const Packet& xk, const Packet& into) {
        return ei::padd(into, ei::pmul(gk, f(xk)));
    };
    const Packet zero = ei::pset1<Packet>(0.0f);
    Index k = 0;
    for (; k + kLanes <= n; k += kLanes) {
        const Packet into = Add ? ei::ploadu<Packet>(dx + k) : zero;
        ei::pstoreu(dx + k, step(ei::ploadu<Packet>(g + k), ei::ploadu<Packet>(x + k), into));
    }
    if (k == n) return;
    alignas(64) float gl[kLanes] = {}, xl[kLanes] = {}, dl[kLanes] = {};
    for (Index i = k; i < n; ++i) {
        gl[i - k] = g[i];
        xl[i - k] = x[i];
        dl[i - k] = Add ? dx[i] : 0.0f;
    }
    ei::pstore(dl, step(ei::pload<Packet>(gl), ei::pload<Packet>(xl), ei::pload<Packet>(dl)));
    for (Index i = k; i < n; ++i) dx[i] = dl[i - k];
}

// Horner's rule, highest coefficient first.
template <std::size_t N>
Packet polynomial(const Packet& u, const float (&c)[N]) {
    Packet p = ei::pset1<Packet>(c[N - 1]);
    for (std::size_t i = N - 1; i-- > 0;) p = ei::pmadd(p, u, ei::pset1<Packet>(c[i]));
    return p;
}

// Past this |x| both tails of the normal distribution are 0 in float32 even after
// multiplying by x (x Φ(-x) underflows from 14.3 on): the exponentials see |x|
// clamped to it, and the results take their limits there.
constexpr float kNormalTail = 16.0f;

// e^a for a < -64 is taken as e^(a + kShift) e^-kShift: the first stays normal
// where e^a is subnormal, and the shift is exact (such exponents are multiples
// of 2^-17, and so is an integer).
constexpr float kShift = 48.0f;
constexpr float kShiftScale = 1.4251640827409352e-21f;  // e^-kShift

// t·t - h exactly, for h = t·t rounded to float32: a fused multiply-add gives it
// directly; without one (a build for any x86-64 CPU), Dekker's product of t's
// halves, each of 12 bits or fewer, whose partial products are all exact.
Packet square_error(const Packet& t, const Packet& h) {
#ifdef EIGEN_VECTORIZE_FMA
    return ei::pmadd(t, t, ei::pnegate(h));
#else
    const Packet c = ei::pmul(t, ei::pset1<Packet>(4097.0f));  // 2^12 + 1
    const Packet hi = ei::psub(c, ei::psub(c, t));
    const Packet lo = ei::psub(t, hi);
    const Packet err = ei::padd(ei::psub(ei::pmul(hi, hi), h), ei::pmul(ei::padd(hi, hi), lo));
    return ei::padd(err, ei::pmul(lo, lo));
#endif
}

// What the GELU's value and slope are made of, for a packet of inputs x, with
// t = min(|x|, kNormalTail). Near 0 (t <= 1), Φ(x) = 1/2 + x P(x²); beyond, the
// smaller tail Q(t) = Φ(-t) = e^(-t²/2) R(t) with R(t) = w S(w), w = 1 / (1 + t/2),
// and Φ(x) = Q(|x|) for x < 0, 1 - Q(x) for x > 0, so that the negative tail keeps
// its relative accuracy (1 + erf cancels there).
struct NormalParts {
    Packet t;
    Packet near;  // 1/2 + x P(x²)
    Packet r;     // R(t)
    // e^(-t²/2) = e s: s is 1, or a constant where e^(-t²/2) would be subnormal, so
    // that a product with it rounds once, last.
    Packet e;
    Packet s;
};

NormalParts normal_parts(const Packet& x) {
    // Least-squares fits in relative error, each coefficient rounded to float32 and
    // the lower ones refitted: within 4e-8 of P and of R.
    static constexpr float kNear[] = {0.3989423f,   -0.06649036f,   0.009973324f,
                                      -0.00118633f, 0.00011348637f, -7.6542065e-06f};
    static constexpr float kTail[] = {0.19947115f,  0.19947088f,  0.14960587f,  0.050017875f,
                                      -0.06603745f, -0.07622278f, -0.21966968f, 0.6681411f,
                                      -0.586698f,   0.18293412f};
    const Packet one = ei::pset1<Packet>(1.0f);
    const Packet half = ei::pset1<Packet>(0.5f);
    NormalParts p;
    p.t = ei::pmin(ei::pabs(x), ei::pset1<Packet>(kNormalTail));
    p.near = ei::pmadd(x, polynomial(ei::pmul(x, x), kNear), half);
    const Packet w = ei::pdiv(one, ei::pmadd(p.t, half, one));
    p.r = ei::pmul(w, polynomial(w, kTail));
    // t² carried as h + l, the product and its rounding error: rounding t² alone
    // would cost the tail relative accuracy in proportion to t². -h/2 is exact, and
    // e^(-l/2) = 1 - l/2 to float32.
    const Packet h = ei::pmul(p.t, p.t);
    const Packet l = square_error(p.t, h);
    const Packet a = ei::pmul(h, ei::pnegate(half));
    const Packet far = ei::pcmp_lt(a, ei::pset1<Packet>(-64.0f));
    const Packet e = ei::pexp(ei::pselect(far, ei::padd(a, ei::pset1<Packet>(kShift)), a));
    p.e = ei::pmadd(e, ei::pmul(l, ei::pnegate(half)), e);
    p.s = ei::pselect(far, ei::pset1<Packet>(kShiftScale), one);
    return p;
}

constexpr float kInvSqrt2Pi = 0.3989422804014327f;  // 1 / √(2π)

// x Φ(x): x for x > kNormalTail, x times 0 below -kNormalTail (NaN at -inf, as
// in PyTorch).
Packet gelu_packet(const Packet& x) {
    const NormalParts p = normal_parts(x);
    const Packet zero = ei::pset1<Packet>(0.0f);
    const Packet one = ei::pset1<Packet>(1.0f);
    const Packet negative = ei::pcmp_lt(x, zero);
    const Packet q = ei::pmul(ei::pmul(p.r, p.e), p.s);
    const Packet below = ei::pmul(ei::pmul(ei::pmul(ei::pnegate(p.t), p.r), p.e), p.s);
    const Packet far = ei::pselect(negative, below, ei::pmul(x, ei::psub(one, q)));
    const Packet value = ei::pselect(ei::pcmp_le(p.t, one), ei::pmul(x, p.near), far);
    return ei::pselect(ei::pcmp_lt(x, ei::pset1<Packet>(-kNormalTail)), ei::pmul(x, zero), value);
}

// Φ(x) + x φ(x), φ the normal density: in the negative tail (R(t) - t/√(2π)) e^(-t²/2),
// with the same single rounding into the subnormal range; the limits 1 and 0 past
// ±kNormalTail, NaN at both infinities, as in PyTorch.
Packet gelu_slope_packet(const Packet& x) {
    const NormalParts p = normal_parts(x);
    const Packet zero = ei::pset1<Packet>(0.0f);
    const Packet one = ei::pset1<Packet>(1.0f);
    const Packet inv = ei::pset1<Packet>(kInvSqrt2Pi);
    const Packet density = ei::pmul(ei::pmul(p.e, inv), p.s);
    const Packet q = ei::pmul(ei::pmul(p.r, p.e), p.s);
    const Packet below = ei::pmul(ei::pmul(ei::pmadd(ei::pnegate(p.t), inv, p.r), p.e), p.s);
    const Packet above = ei::pmadd(x, density, ei::psub(one, q));
    const Packet far = ei::pselect(ei::pcmp_lt(x, zero), below, above);
    const Packet slope = ei::pselect(ei::pcmp_le(p.t, one), ei::pmadd(x, density, p.near), far);
    // Past -kNormalTail: 0, or NaN for -inf (|x| times 0). Past +kNormalTail the
    // density is 0 already, and x times it NaN at +inf.
    return ei::pselect(ei::pcmp_lt(x, ei::pset1<Packet>(-kNormalTail)), ei::pmul(ei::pabs(x), zero),
                       slope);
}

// The logistic function's parts at x: with e = e^(-|x|), larger = 1 / (1 + e) and
// smaller = e / (1 + e) are sigmoid(|x|) and sigmoid(-|x|) (one is sigmoid(x),
// the other 1 - sigmoid(x)), each formed without cancellation. e = u s as the
// normal distribution's tail takes it (see normal_parts): s = 1, or e^-kShift
// where e is subnormal, so that a product with e rounds once, last. From
// |x| = 104 on e rounds to 0; the exponential sees |x| clamped to kLogisticTail,
// below the range where Eigen's would clamp instead, and the results take their
// limits past it.
constexpr float kLogisticTail = 120.0f;

struct LogisticParts {
    Packet u;
    Packet s;
    Packet larger;
    Packet negative;  // the lanes where x < 0
    Packet beyond;    // the lanes where x < -kLogisticTail
};

LogisticParts logistic_parts(const Packet& x) {
    const Packet one = ei::pset1<Packet>(1.0f);
    const Packet a = ei::pnegate(ei::pmin(ei::pabs(x), ei::pset1<Packet>(kLogisticTail)));
    const Packet far = ei::pcmp_lt(a, ei::pset1<Packet>(-64.0f));
    LogisticParts p;
    p.u = ei::pexp(ei::pselect(far, ei::padd(a, ei::pset1<Packet>(kShift)), a));
    p.s = ei::pselect(far, ei::pset1<Packet>(kShiftScale), one);
    p.larger = ei::pdiv(one, ei::padd(one, ei::pmul(p.u, p.s)));
    p.negative = ei::pcmp_lt(x, ei::pset1<Packet>(0.0f));
    p.beyond = ei::pcmp_lt(x, ei::pset1<Packet>(-kLogisticTail));
    return p;
}

// x sigmoid(x); x times 0 past -kLogisticTail (NaN at -inf, as in PyTorch).
Packet silu_packet(const Packet& x) {
    const LogisticParts p = logistic_parts(x);
    const Packet positive = ei::pmul(x, p.larger);
    const Packet value = ei::pselect(p.negative, ei::pmul(ei::pmul(positive, p.u), p.s), positive);
    return ei::pselect(p.beyond, ei::pmul(x, ei::pset1<Packet>(0.0f)), value);
}

// sigmoid(x) (1 + x (1 - sigmoid(x))); x times 0 past -kLogisticTail, NaN at both
// infinities (there PyTorch's formula multiplies infinity by 0).
Packet silu_slope_packet(const Packet& x) {
    const LogisticParts p = logistic_parts(x);
    const Packet one = ei::pset1<Packet>(1.0f);
    const Packet smaller = ei::pmul(ei::pmul(p.u, p.s), p.larger);
    // x < 0: sigmoid(x) = e larger, 1 - sigmoid(x) = larger.
    const Packet below =
        ei::pmul(ei::pmul(ei::pmul(p.larger, ei::pmadd(x, p.larger, one)), p.u), p.s);
    const Packet above = ei::pmul(p.larger, ei::pmadd(x, smaller, one));
    const Packet slope = ei::pselect(p.negative, below, above);
    return ei::pselect(p.beyond, ei::pmul(x, ei::pset1<Packet>(0.0f)), slope);
}

}  // namespace

void gelu_values(const float* x, float* y, Index n) { map_packets(x, y, n, gelu_packet); }

void silu_values(const float* x, float* y, Index n) { map_packets(x, y, n, silu_packet); }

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
        case Activation::gelu:
            gelu_values(x, y, n);
            return;
        case Activation::silu:
            silu_values(x, y, n);
            return;
    }
}

void bias_activation_rows(const float* bias, Activation act, float alpha, float* out, Index rows,
                          Index n, const float* residual, float* pre) {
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
        if (pre != nullptr) std::copy_n(block, count * n, pre + r0 * n);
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
        case Activation::gelu:
            map_gradient_packets<Add>(g, v, dx, n, gelu_slope_packet);
            return;
        case Activation::silu:
            map_gradient_packets<Add>(g, v, dx, n, silu_slope_packet);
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
    {Activation::none, "none", "IdentityOp.backward", nullptr, DerivativeFrom::either},
    {Activation::relu, "relu", "ReLUOp.backward", "Relu", DerivativeFrom::either},
    {Activation::leaky_relu, "leaky_relu", "LeakyReLUOp.backward", "LeakyRelu",
     DerivativeFrom::either},
    {Activation::tanh, "tanh", "TanhOp.backward", "Tanh", DerivativeFrom::output},
    {Activation::sigmoid, "sigmoid", "SigmoidOp.backward", "Sigmoid", DerivativeFrom::output},
    {Activation::gelu, "gelu", "GELUOp.backward", nullptr, DerivativeFrom::input},
    {Activation::silu, "silu", "SiLUOp.backward", nullptr, DerivativeFrom::input},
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
