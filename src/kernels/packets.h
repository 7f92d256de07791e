// Packet pieces the element-wise kernels share: partial loads and stores for the
// last few values of an array, and exponentials of non-positive arguments that
// keep their accuracy down into the subnormal range.
//
// A kernel that runs every value through one packet function, the last few in a
// packet padded with zeros, gives each value bits that depend on its inputs alone:
// not on where it sits, on the array's length, or on how rows, columns or threads
// were shared out. Eigen's scalar fallbacks round differently from its packet
// functions, so no value may take them.
#pragma once

#include <cstdint>

#include "kernels/activation.h"
#include "kernels/matrix.h"

namespace zorvane::kernels::packets {

namespace ei = Eigen::internal;
constexpr Index kLanes = ei::packet_traits<float>::size;

// Whether a partial packet is one masked load or store. Without masks (below
// AVX-512) load_part and store_part go through memory a value at a time, and a
// loop that takes a partial packet per row does better with a scalar form of its
// arithmetic for the row's last few values, where that form gives the same bits.
#ifdef EIGEN_VECTORIZE_AVX512
constexpr bool kMaskedTails = true;
#else
constexpr bool kMaskedTails = false;
#endif

// The first `count` (1..kLanes) floats at p, zeros in the other lanes; never reads
// past p + count.
inline Packet load_part(const float* p, Index count) {
#ifdef EIGEN_VECTORIZE_AVX512
    return ei::ploadu<Packet>(p, static_cast<std::uint16_t>((1u << count) - 1u));
#else
    alignas(64) float lanes[kLanes] = {};
    for (Index i = 0; i < count; ++i) lanes[i] = p[i];
    return ei::pload<Packet>(lanes);
#endif
}

// The first `count` (1..kLanes) lanes of v to p; never writes past p + count.
inline void store_part(float* p, const Packet& v, Index count) {
#ifdef EIGEN_VECTORIZE_AVX512
    ei::pstoreu(p, v, static_cast<std::uint16_t>((1u << count) - 1u));
#else
    alignas(64) float lanes[kLanes];
    ei::pstore(lanes, v);
    for (Index i = 0; i < count; ++i) p[i] = lanes[i];
#endif
}

// A full packet at p, or the first `count` values and zeros.
inline Packet load_some(const float* p, Index count) {
    return count == kLanes ? ei::ploadu<Packet>(p) : load_part(p, count);
}
inline void store_some(float* p, const Packet& v, Index count) {
    if (count == kLanes) {
        ei::pstoreu(p, v);
    } else {
        store_part(p, v, count);
    }
}

// y[k] = f(x[k]) for k < n, every value through the packet code.
template <class F>
void map_values(const float* x, float* y, Index n, F f) {
    for (Index k = 0; k < n; k += kLanes) {
        const Index count = n - k < kLanes ? n - k : kLanes;
        store_some(y + k, f(load_some(x + k, count)), count);
    }
}

// e^a = u s for a <= 0 (or NaN), within about an ulp: s is 1, or 2^-64 where e^a would
// be subnormal, so that a product with e^a can round once, last. Past
// -kExponentFloor, where e^a is 0 in float32, the argument is clamped there (-inf
// included) and the product rounds to 0.
//
// Eigen's own exponential (AVX-512's, above all) takes a - m ln 2 with ln 2 in one
// float and errs by up to 4.5 ulps near a = -87; this one splits ln 2 in two
// (Cody and Waite), keeps Cephes's polynomial for e^r - 1 and adds the 1 last,
// and scales by an exact power of two.
constexpr float kExponentFloor = 120.0f;

// y 2^k for integral k in [-126, 127] (y 2^k normal): exact, from the power's
// exponent bits. Deduced, not named: naming a class template after a vector type
// drops the type's attributes, which GCC warns of.
template <class P>
P times_power_of_two(const P& y, const P& k) {
    return ei::pldexp_fast_impl<P>::run(y, k);
}

struct SmallExp {
    Packet u;
    Packet s;
    Packet far;  // the lanes where s is not 1
};

inline SmallExp small_exp(const Packet& a) {
    const Packet one = ei::pset1<Packet>(1.0f);
    // pmax keeps a NaN in its first argument.
    const Packet x = ei::pmax(a, ei::pset1<Packet>(-kExponentFloor));
    // x = m ln 2 + r with |r| <= ln 2 / 2: m ln2_hi is exact, and so is x less it.
    const Packet m =
        ei::pfloor(ei::pmadd(x, ei::pset1<Packet>(1.44269504088896341f), ei::pset1<Packet>(0.5f)));
    Packet r = ei::pmadd(m, ei::pset1<Packet>(-0.693145751953125f), x);
    r = ei::pmadd(m, ei::pset1<Packet>(-1.428606765330187e-06f), r);
    Packet p = ei::pset1<Packet>(1.9875691500e-4f);
    p = ei::pmadd(p, r, ei::pset1<Packet>(1.3981999507e-3f));
    p = ei::pmadd(p, r, ei::pset1<Packet>(8.3334519073e-3f));
    p = ei::pmadd(p, r, ei::pset1<Packet>(4.1665795894e-2f));
    p = ei::pmadd(p, r, ei::pset1<Packet>(1.6666665459e-1f));
    p = ei::pmadd(p, r, ei::pset1<Packet>(5.0000001201e-1f));
    const Packet y = ei::padd(one, ei::pmadd(ei::pmul(r, r), p, r));  // e^r
    SmallExp e;
    e.far = ei::pcmp_lt(x, ei::pset1<Packet>(-64.0f));
    // Times 2^m, or 2^(m + 64) where far (m >= -173 there).
    const Packet k = ei::pselect(e.far, ei::padd(m, ei::pset1<Packet>(64.0f)), m);
    e.u = times_power_of_two(y, k);
    e.s = ei::pselect(e.far, ei::pset1<Packet>(5.421010862427522e-20f), one);  // 2^-64
    return e;
}

// 1 + e as d + c exactly, for e in [0, 1]: d rounded, c its rounding error.
struct OnePlus {
    Packet d;
    Packet c;
};

inline OnePlus one_plus(const Packet& e) {
    const Packet one = ei::pset1<Packet>(1.0f);
    OnePlus sum;
    sum.d = ei::padd(one, e);
    sum.c = ei::psub(e, ei::psub(sum.d, one));
    return sum;
}

// The logistic function's parts at x: with e = e^(-|x|) = u s (see small_exp),
// larger = 1 / (1 + e) is sigmoid(|x|), and e larger sigmoid(-|x|) (one is
// sigmoid(x), the other 1 - sigmoid(x)), each formed without cancellation; a
// product with e, u s, rounds once, last.
struct LogisticParts {
    SmallExp e;
    Packet larger;
    Packet negative;  // the lanes where x < 0
    Packet beyond;    // the lanes where x < -kExponentFloor
};

inline LogisticParts logistic_parts(const Packet& x) {
    const Packet one = ei::pset1<Packet>(1.0f);
    LogisticParts p;
    p.e = small_exp(ei::pnegate(ei::pabs(x)));
    p.larger = ei::pdiv(one, ei::padd(one, ei::pmul(p.e.u, p.e.s)));
    p.negative = ei::pcmp_lt(x, ei::pset1<Packet>(0.0f));
    p.beyond = ei::pcmp_lt(x, ei::pset1<Packet>(-kExponentFloor));
    return p;
}

}  // namespace zorvane::kernels::packets
