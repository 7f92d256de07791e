#include "kernels/cross_entropy.h"

#include "kernels/packets.h"

namespace zorvane::kernels {

namespace {

namespace ei = Eigen::internal;
using packets::kLanes;
using packets::load_some;
using packets::store_some;

// What the logistic terms of one packet of logits share: with e = e^-|z| and
// 1 + e = d + c exactly (d rounded), softplus(-|z|) = log1p(e) = log d + c / d,
// sigmoid(|z|) = 1 / (1 + e) and sigmoid(-|z|) = e / (1 + e), each quotient by d
// corrected for c to first order. Each is within 2 ulps. Where e is taken in two
// factors (below e^-64) d is 1 and c is e: the logarithm is 0 and the sum e.
struct LogisticTerms {
    Packet softplus;  // log1p(e^-|z|)
    Packet up;        // sigmoid(z)
    Packet down;      // sigmoid(-z)
};

LogisticTerms logistic_terms(const Packet& z, bool slopes) {
    const packets::SmallExp exp = packets::small_exp(ei::pnegate(ei::pabs(z)));
    const Packet e = ei::pmul(exp.u, exp.s);
    const packets::OnePlus sum = packets::one_plus(e);
    const Packet inverse = ei::pdiv(ei::pset1<Packet>(1.0f), sum.d);
    LogisticTerms terms;
    terms.softplus = ei::pmadd(sum.c, inverse, ei::plog(sum.d));
    if (slopes) {
        const Packet correction = ei::pnegate(ei::pmul(sum.c, inverse));
        const Packet larger = ei::pmadd(correction, inverse, inverse);
        const Packet q = ei::pdiv(e, sum.d);
        const Packet smaller = ei::pmadd(correction, q, q);
        const Packet negative = ei::pcmp_lt(z, ei::pset1<Packet>(0.0f));
        terms.up = ei::pselect(negative, smaller, larger);
        terms.down = ei::pselect(negative, larger, smaller);
    }
    return terms;
}

// One packet of each array from k: a whole one, or its first `count` values
// padded with zeros, whose results are not stored.
template <bool Weighted>
void logistic_packet(const float* z, const float* t, const float* p, float* loss, float* slope,
                     const Packet& scale, Index k, Index count) {
    const Packet zero = ei::pset1<Packet>(0.0f);
    const Packet one = ei::pset1<Packet>(1.0f);
    const Packet zk = load_some(z + k, count);
    const Packet tk = load_some(t + k, count);
    const LogisticTerms terms = logistic_terms(zk, slope != nullptr);
    const Packet negative = ei::psub(one, tk);
    Packet positive = tk;
    if constexpr (Weighted) {
        positive = ei::pmul(load_some(p + k, count), tk);
        const Packet above = ei::padd(ei::pmax(zk, zero), terms.softplus);
        const Packet below = ei::padd(ei::pmax(ei::pnegate(zk), zero), terms.softplus);
        store_some(loss + k, ei::padd(ei::pmul(negative, above), ei::pmul(positive, below)), count);
    } else {
        // max(z, 0) - z t in one rounding.
        const Packet linear = ei::pmadd(ei::pnegate(zk), tk, ei::pmax(zk, zero));
        store_some(loss + k, ei::padd(linear, terms.softplus), count);
    }
    if (slope != nullptr) {
        const Packet d = ei::pmadd(negative, terms.up, ei::pnegate(ei::pmul(positive, terms.down)));
        store_some(slope + k, ei::pmul(d, scale), count);
    }
}

template <bool Weighted>
void logistic_loop(const float* z, const float* t, const float* p, float* loss, float* slope,
                   float scale, Index n) {
    const Packet s = ei::pset1<Packet>(scale);
    for (Index k = 0; k < n; k += kLanes) {
        logistic_packet<Weighted>(z, t, p, loss, slope, s, k, n - k < kLanes ? n - k : kLanes);
    }
}

}  // namespace

void logistic_loss_terms(const float* z, const float* t, float* loss, float* slope, float scale,
                         Index n) {
    logistic_loop<false>(z, t, nullptr, loss, slope, scale, n);
}

void weighted_logistic_loss_terms(const float* z, const float* t, const float* p, float* loss,
                                  float* slope, float scale, Index n) {
    logistic_loop<true>(z, t, p, loss, slope, scale, n);
}

void nonpositive_exponentials(const float* x, float* y, Index n) {
    packets::map_values(x, y, n, [](const Packet& a) {
        const packets::SmallExp e = packets::small_exp(a);
        return ei::pmul(e.u, e.s);
    });
}

void logarithms(const float* x, float* y, Index n) {
    packets::map_values(x, y, n, [](const Packet& a) { return ei::plog(a); });
}

void row_sums(const float* x, Index rows, Index cols, float* sums) {
    for (Index i = 0; i < rows; ++i) {
        const float* row = x + i * cols;
        if (cols < kLanes) {
            // A few values: left to right.
            float sum = 0.0f;
            for (Index j = 0; j < cols; ++j) sum += row[j];
            sums[i] = sum;
            continue;
        }
        // Lane by lane from the row's first value, the last packet padded with
        // zeros, then Eigen's fixed tree over the lanes.
        Packet acc = ei::ploadu<Packet>(row);
        for (Index j = kLanes; j < cols; j += kLanes) {
            acc = ei::padd(acc, load_some(row + j, cols - j < kLanes ? cols - j : kLanes));
        }
        sums[i] = ei::predux(acc);
    }
}

}  // namespace zorvane::kernels
