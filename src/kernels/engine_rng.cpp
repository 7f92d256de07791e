/*
 * Seeds and draws from one shared generator; reseeding takes the mutex a Session holds, so a new
 * seed lands between batches of draws, not inside one.
 */
#include "kernels/engine_rng.h"

#include <cmath>

namespace zorvane::kernels {

// Blocks while another thread's Session is alive; a thread holding one must end it first, as the
// mutex is not recursive.
void EngineRng::seed(std::uint32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    gen_.seed(value);
}

EngineRng& engine_rng() {
    // A function-local static is created exactly once, even on concurrent first use.
    static EngineRng rng([] {
        std::random_device source;
        return static_cast<std::uint32_t>(source());
    }());
    return rng;
}

void set_seed(std::uint32_t seed) { engine_rng().seed(seed); }

void fill_normal(EngineRng::Session& rng, float* values, std::int64_t count, double scale) {
    constexpr double kTwoToMinus32 = 2.3283064365386963e-10;
    constexpr double kTwoPi = 6.283185307179586;
    for (std::int64_t k = 0; k < count; k += 2) {
        // u in (0, 1): its logarithm is finite.
        const double u = (static_cast<double>(rng.next()) + 0.5) * kTwoToMinus32;
        const double angle = kTwoPi * (static_cast<double>(rng.next()) * kTwoToMinus32);
        const double radius = std::sqrt(-2.0 * std::log(u));
        values[k] = static_cast<float>(scale * (radius * std::cos(angle)));
        // An odd count still uses a full pair: 3 values take 4 draws, and the last sine is
        // dropped.
        if (k + 1 < count) values[k + 1] = static_cast<float>(scale * (radius * std::sin(angle)));
    }
}

}  // namespace zorvane::kernels
