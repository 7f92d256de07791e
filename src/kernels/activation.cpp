#include "kernels/activation.h"

#include "kernels/join.h"
#include "kernels/packets.h"
#include "kernels/threads.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace zorvane::kernels {

namespace {

namespace ei = Eigen::internal;
using packets::kLanes;
using packets::load_some;
using packets::map_values;
using packets::store_some;

// Values a forward epilogue's smooth activation takes per call: whole rows, still
// in the first-level cache from the bias pass before it. Re-measured by
// benchmarks/kernel_thresholds.cpp: `epilogue-block`.
constexpr Index kEpilogueElements = 2048;

}  // namespace

void tanh_values(const float* x, float* y, Index n) {
    // Eigen's vectorised tanh clamps large |x| to +-1 instead of forming exp(2x),
    // so it cannot overflow; NaN passes through.
    map_values(x, y, n, [](const Packet& v) { return ei::ptanh(v); });
}

namespace {

// sigmoid(x) from an exponential of a non-positive argument only: with e = e^-|x|,
// 1 / (1 + e) for x >= 0 and e / (1 + e) below, so neither branch overflows; NaN
// passes through. 1 + e rounds to d with an error c: the quotient q by d becomes
// q (1 - c / (1 + e)), 1 / (1 + e) taken as q itself for x >= 0 and as 1 - q
// below. One division for both branches, within 2 ulps.
Packet sigmoid_packet(const Packet& x) {
    const Packet one = ei::pset1<Packet>(1.0f);
    const packets::SmallExp exp = packets::small_exp(ei::pnegate(ei::pabs(x)));
    const Packet e = ei::pmul(exp.u, exp.s);
    const packets::OnePlus sum = packets::one_plus(e);
    const Packet negative = ei::pcmp_lt(x, ei::pset1<Packet>(0.0f));
    const Packet q = ei::pdiv(ei::pselect(negative, e, one), sum.d);
    const Packet inverse = ei::pselect(negative, ei::psub(one, q), q);
    const Packet value = ei::pmadd(ei::pnegate(ei::pmul(q, sum.c)), inverse, q);
    return ei::pselect(ei::pcmp_eq(x, x), value, x);
}

}  // namespace

void sigmoid_values(const float* x, float* y, Index n) { map_values(x, y, n, sigmoid_packet); }

namespace {

// dx[k] = (Add ? dx[k] : 0) + g[k] * f(x[k]), every value through the packet code.
template <bool Add, class F>
void map_gradient_packets(const float* g, const float* x, float* dx, Index n, F f) {
    const Packet zero = ei::pset1<Packet>(0.0f);
    for (Index k = 0; k < n; k += kLanes) {
        const Index count = n - k < kLanes ? n - k : kLanes;
        const Packet into = Add ? load_some(dx + k, count) : zero;
        const Packet grad = ei::pmul(load_some(g + k, count), f(load_some(x + k, count)));
        store_some(dx + k, ei::padd(into, grad), count);
    }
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

using packets::logistic_parts;
using packets::LogisticParts;

// x sigmoid(x); x times 0 past -kExponentFloor (NaN at -inf, as in PyTorch).
Packet silu_packet(const Packet& x) {
    const LogisticParts p = logistic_parts(x);
    const Packet positive = ei::pmul(x, p.larger);
    const Packet value =
        ei::pselect(p.negative, ei::pmul(ei::pmul(positive, p.e.u), p.e.s), positive);
    return ei::pselect(p.beyond, ei::pmul(x, ei::pset1<Packet>(0.0f)), value);
}

// sigmoid(x) (1 + x (1 - sigmoid(x))); x times 0 past -kExponentFloor, NaN at both
// infinities (there PyTorch's formula multiplies infinity by 0).
Packet silu_slope_packet(const Packet& x) {
    const LogisticParts p = logistic_parts(x);
    const Packet one = ei::pset1<Packet>(1.0f);
    const Packet smaller = ei::pmul(ei::pmul(p.e.u, p.e.s), p.larger);
    // x < 0: sigmoid(x) = e larger, 1 - sigmoid(x) = larger.
    const Packet below =
        ei::pmul(ei::pmul(ei::pmul(p.larger, ei::pmadd(x, p.larger, one)), p.e.u), p.e.s);
    const Packet above = ei::pmul(p.larger, ei::pmadd(x, smaller, one));
    const Packet slope = ei::pselect(p.negative, below, above);
    return ei::pselect(p.beyond, ei::pmul(x, ei::pset1<Packet>(0.0f)), slope);
}

}  // namespace

void gelu_values(const float* x, float* y, Index n) { map_values(x, y, n, gelu_packet); }

void silu_values(const float* x, float* y, Index n) { map_values(x, y, n, silu_packet); }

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

namespace {

// The piecewise-linear activations on a packet, and on a value: the same
// comparisons and products, so both give the same bits.
template <Activation Act>
Packet rectified(const Packet& v, const Packet& slope) {
    if constexpr (Act == Activation::relu) return rectify(v);
    if constexpr (Act == Activation::leaky_relu) return leaky_rectify(v, slope);
    return v;
}
template <Activation Act>
float rectified(float v, float slope) {
    if constexpr (Act == Activation::relu) return rectify(v);
    if constexpr (Act == Activation::leaky_relu) return leaky_rectify(v, slope);
    return v;
}

// out = act(out + bias) + residual over rows x n, each value on its own and through
// sums, comparisons and products only, so a packet and a single value give the
// same bits; pre, when given, receives out + bias. A bias whose columns tile a
// packet (n divides the lane count: one column, an output per class of a few) is
// a repeating pattern over the whole block, taken in one pass as if it were a
// single row.
template <Activation Act>
void bias_pass(const float* bias, float alpha, float* out, Index rows, Index n,
               const float* residual, float* pre) {
    const Packet slope = ei::pset1<Packet>(alpha);
    auto packet = [&](Index at, const Packet* b, Index count) {
        Packet v = load_some(out + at, count);
        if (b != nullptr) v = ei::padd(v, *b);
        if (pre != nullptr) store_some(pre + at, v, count);
        v = rectified<Act>(v, slope);
        if (residual != nullptr) v = ei::padd(v, load_some(residual + at, count));
        store_some(out + at, v, count);
    };
    auto value = [&](Index at, const float* b) {
        float v = out[at];
        if (b != nullptr) v = v + *b;
        if (pre != nullptr) pre[at] = v;
        v = rectified<Act>(v, alpha);
        if (residual != nullptr) v = v + residual[at];
        out[at] = v;
    };
    if (bias == nullptr || kLanes % n == 0) {
        alignas(64) float pattern[kLanes] = {};
        if (bias != nullptr) {
            for (Index l = 0; l < kLanes; ++l) pattern[l] = bias[l % n];
        }
        const Packet b = ei::pload<Packet>(pattern);
        const Index size = rows * n;
        for (Index k = 0; k < size; k += kLanes) {
            packet(k, bias != nullptr ? &b : nullptr, std::min(kLanes, size - k));
        }
        return;
    }
    const Index full = n / kLanes * kLanes;
    for (Index r = 0; r < rows; ++r) {
        const Index at = r * n;
        for (Index j = 0; j < full; j += kLanes) {
            const Packet b = ei::ploadu<Packet>(bias + j);
            packet(at + j, &b, kLanes);
        }
        if (full == n) continue;
        if constexpr (packets::kMaskedTails) {
            const Packet b = packets::load_part(bias + full, n - full);
            packet(at + full, &b, n - full);
        } else {
            for (Index j = full; j < n; ++j) value(at + j, bias + j);
        }
    }
}

void bias_pass(const float* bias, Activation act, float alpha, float* out, Index rows, Index n,
               const float* residual, float* pre) {
    switch (act) {
        case Activation::relu:
            bias_pass<Activation::relu>(bias, alpha, out, rows, n, residual, pre);
            return;
        case Activation::leaky_relu:
            bias_pass<Activation::leaky_relu>(bias, alpha, out, rows, n, residual, pre);
            return;
        default:
            bias_pass<Activation::none>(bias, alpha, out, rows, n, residual, pre);
            return;
    }
}

}  // namespace

void bias_activation_rows(const float* bias, Activation act, float alpha, float* out, Index rows,
                          Index n, const float* residual, float* pre) {
    if (rows <= 0 || n <= 0) return;
    if (piecewise_linear(act)) {
        // One pass: the sum, the activation and the residual while the value is in
        // a register.
        bias_pass(bias, act, alpha, out, rows, n, residual, pre);
        return;
    }
    // Several rows per activation call: for a narrow layer, a call per row costs
    // more than its arithmetic, and the block is still in the first-level cache
    // from the bias pass.
    const Index rows_per_call = std::max<Index>(1, kEpilogueElements / n);
    for (Index r0 = 0; r0 < rows; r0 += rows_per_call) {
        const Index count = std::min(rows_per_call, rows - r0);
        float* block = out + r0 * n;
        if (bias != nullptr || pre != nullptr) {
            bias_pass(bias, Activation::none, alpha, block, count, n, nullptr,
                      pre != nullptr ? pre + r0 * n : nullptr);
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

namespace {

// The running sums of NP packets of columns, down all rows at once so that their
// chains of additions overlap; the last packet holds `last` (1..kLanes) columns.
template <int NP>
void sum_sweep(const float* g, Index ld, Index rows, Index last, float* sums) {
    auto width = [last](int b) { return b == NP - 1 ? last : kLanes; };
    Packet acc[NP];
    for (int b = 0; b < NP; ++b) acc[b] = load_some(g + b * kLanes, width(b));
    for (Index r = 1; r < rows; ++r) {
        const float* row = g + r * ld;
        for (int b = 0; b < NP; ++b) {
            acc[b] = ei::padd(acc[b], load_some(row + b * kLanes, width(b)));
        }
    }
    for (int b = 0; b < NP; ++b) store_some(sums + b * kLanes, acc[b], width(b));
}

}  // namespace

// sums[j] = column j of g summed from the top, one row at a time, for j < width:
// the order column_sums defines.
void band_column_sums(const float* g, Index ld, Index rows, Index width, float* sums) {
    using Sweep = void (*)(const float*, Index, Index, Index, float*);
    // Up to eight packets of running sums, held in registers.
    static constexpr Sweep kSweeps[] = {sum_sweep<1>, sum_sweep<2>, sum_sweep<3>, sum_sweep<4>,
                                        sum_sweep<5>, sum_sweep<6>, sum_sweep<7>, sum_sweep<8>};
    constexpr Index kSweep = 8;
    // Without masked loads a row's last few columns take scalar sums of their own.
    const Index packed = packets::kMaskedTails ? width : width / kLanes * kLanes;
    for (Index j = 0; j < packed; j += kSweep * kLanes) {
        const Index cols = std::min(kSweep * kLanes, packed - j);
        const Index count = (cols + kLanes - 1) / kLanes;
        const Index last = cols - (count - 1) * kLanes;
        const float* from = g + j;
        float* into = sums + j;
        kSweeps[count - 1](from, ld, rows, last, into);
    }
    const Index rest = width - packed;
    if (rest == 0) return;
    float acc[kLanes];
    for (Index c = 0; c < rest; ++c) acc[c] = g[packed + c];
    for (Index r = 1; r < rows; ++r) {
        const float* row = g + r * ld + packed;
        for (Index c = 0; c < rest; ++c) acc[c] += row[c];
    }
    for (Index c = 0; c < rest; ++c) sums[packed + c] = acc[c];
}

void column_sums(const float* g, Index rows, Index n, float* sums, float* also_into) {
    if (rows == 0) {
        for (Index j = 0; j < n; ++j) sums[j] = 0.0f;
        return;
    }
    band_column_sums(g, n, rows, n, sums);
    if (also_into != nullptr) add_backward(g, n, rows, n, also_into, n, false);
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
        if (rows == 0) {
            if (sums != nullptr) std::fill(sums + first, sums + last, 0.0f);
            return;
        }
        // Every value on its own, so the passes may take the share's rows whole: one
        // call over the block when the share is every column, a call per row when
        // it is a band of them.
        if (residual_grad != nullptr) {
            add_backward(g + first, n, rows, width, residual_grad + first, n, assign);
        }
        const float* received = g;
        if (derive) {
            if (width == n) {
                activation_gradient(act, alpha, g, v, dx, rows * n);
            } else {
                for (Index r = 0; r < rows; ++r) {
                    const Index at = r * n + first;
                    activation_gradient(act, alpha, g + at, v + at, dx + at, width);
                }
            }
            received = dx;
        }
        if (sums != nullptr) band_column_sums(received + first, n, rows, width, sums + first);
    });
}

}  // namespace zorvane::kernels
