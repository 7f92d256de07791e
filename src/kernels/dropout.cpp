#include "kernels/dropout.h"

#include <cmath>

#include "kernels/threads.h"

namespace zorvane::kernels {

namespace {

// A 32-bit finaliser with good avalanche: every input bit reaches every output
// bit, so consecutive positions give unrelated draws. Integer-only, so the loop
// vectorises and no rounding is involved.
inline std::uint32_t mix(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

// Kept when the position's 24-bit draw u (uniform on [0, 2^24)) satisfies
// u / 2^24 >= p, that is u >= ceil(p * 2^24): keep probability 1 - p to 2^-24.
std::uint32_t keep_threshold(float p) {
    return static_cast<std::uint32_t>(std::ceil(static_cast<double>(p) * 16777216.0));
}

// Elements [first, last): each one's draw depends on its position and the key alone.
void draw_and_apply(const float* x, std::uint8_t* kept, float* out, Index first, Index last,
                    std::uint64_t key, std::uint32_t threshold, float scale) {
    const auto low_key = static_cast<std::uint32_t>(key);
    const auto high_key = static_cast<std::uint32_t>(key >> 32);
    for (auto k = static_cast<std::uint64_t>(first); k < static_cast<std::uint64_t>(last); ++k) {
        const std::uint32_t draw = mix(mix(static_cast<std::uint32_t>(k) + low_key) ^
                                       (static_cast<std::uint32_t>(k >> 32) + high_key)) >>
                                   8;
        const bool keep = draw >= threshold;
        kept[k] = keep ? 1 : 0;
        out[k] = x[k] * (keep ? scale : 0.0f);
    }
}

}  // namespace

float dropout_scale(float p) { return 1.0f / static_cast<float>(1.0 - static_cast<double>(p)); }

namespace {

// A probability of 1 keeps nothing, and its factor is never used.
float kept_factor(float p) { return p < 1.0f ? dropout_scale(p) : 0.0f; }

}  // namespace

void dropout_forward(const float* x, std::uint8_t* kept, float* out, Index n, std::uint64_t key,
                     float p) {
    const std::uint32_t threshold = keep_threshold(p);
    const float scale = kept_factor(p);
    // A draw costs about ten integer operations, so a thread pays for itself on
    // fewer elements than a plain element-wise pass needs.
    constexpr double kMinElementsPerThread = 1 << 14;
    constexpr Index kGrain = 64;
    const int threads = threads_for(static_cast<double>(n), n / kGrain, kMinElementsPerThread);
    run_on_threads(threads, [&](int t) {
        Index first = 0, last = 0;
        share_of(n, threads, t, kGrain, first, last);
        draw_and_apply(x, kept, out, first, last, key, threshold, scale);
    });
}

void dropout_backward(const float* g, const std::uint8_t* kept, float p, float* dx, Index n,
                      bool assign) {
    const float scale = kept_factor(p);
    if (assign) {
        for (Index k = 0; k < n; ++k) dx[k] = 0.0f + g[k] * (kept[k] ? scale : 0.0f);
    } else {
        for (Index k = 0; k < n; ++k) dx[k] += g[k] * (kept[k] ? scale : 0.0f);
    }
}

}  // namespace zorvane::kernels
