#include "kernels/engine_rng.h"

namespace zorvane::kernels {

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

}  // namespace zorvane::kernels
