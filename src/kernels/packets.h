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

// e^a for a < -64 is taken as e^(a + kShift) e^-kShift: the first stays normal
// where e^a is subnormal (Eigen's exponential clamps its argument before the
// subnormal range ends), and the shift is exact (such exponents are multiples of
// 2^-17, and so is an integer).
constexpr float kShift = 48.0f;
constexpr float kShiftScale = 1.4251640827409352e-21f;  // e^-kShift

// e^a = u s for a <= 0 (or NaN): s is 1, or e^-kShift where e^a would be
// subnormal, so that a product with e^a can round once, last. Past
// -kExponentFloor, where e^a is 0 in float32, the argument is clamped there (-inf
// included) and the product rounds to 0.
constexpr float kExponentFloor = 120.0f;

struct SmallExp {
    Packet u;
    Packet s;
    Packet far;  // the lanes where s is not 1
};

inline SmallExp small_exp(const Packet& a) {
    // pmax keeps a NaN in its first argument.
    const Packet clamped = ei::pmax(a, ei::pset1<Packet>(-kExponentFloor));
    SmallExp e;
    e.far = ei::pcmp_lt(clamped, ei::pset1<Packet>(-64.0f));
    e.u = ei::pexp(ei::pselect(e.far, ei::padd(clamped, ei::pset1<Packet>(kShift)), clamped));
    e.s = ei::pselect(e.far, ei::pset1<Packet>(kShiftScale), ei::pset1<Packet>(1.0f));
    return e;
}

// The logistic function's parts at x: with e = e^(-|x|) = u s (see small_exp),
// larger = 1 / (1 + e) and smaller = e / (1 + e) are sigmoid(|x|) and
// sigmoid(-|x|) (one is sigmoid(x), the other 1 - sigmoid(x)), each formed
// without cancellation; a product with e, u s, rounds once, last.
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

// sigmoid(-|x|) = e larger, rounded once.
inline Packet logistic_smaller(const LogisticParts& p) {
    return ei::pmul(ei::pmul(p.e.u, p.larger), p.e.s);
}

}  // namespace zorvane::kernels::packets
