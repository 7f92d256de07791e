// The engine random generator: one process-wide MT19937 behind weight
// initialisation and shuffling, so that set_seed makes both reproducible.
// A consumer holds the generator's lock for its whole batch of draws, which keeps
// the draw order of each consumer intact when two threads use the engine at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>

namespace zorvane::kernels {

class EngineRng {
public:
    // Draws from the generator while holding its lock; the lock is released on
    // destruction.
    class Session {
    public:
        explicit Session(EngineRng& rng) : lock_(rng.mutex_), gen_(rng.gen_) {}
        std::uint32_t next() { return static_cast<std::uint32_t>(gen_()); }

    private:
        std::lock_guard<std::mutex> lock_;
        std::mt19937& gen_;
    };

    explicit EngineRng(std::uint32_t seed) : gen_(seed) {}

    Session session() { return Session(*this); }
    void seed(std::uint32_t value);

private:
    std::mutex mutex_;
    std::mt19937 gen_;
};

// The one generator, created on first use and seeded from the platform's
// non-deterministic source.
EngineRng& engine_rng();

// Re-seeds the engine generator with the standard MT19937 initialisation.
void set_seed(std::uint32_t seed);

// Fills values[0, count) with `scale` times standard normal draws: the Box-Muller
// transform, computed in double, of pairs of 32-bit draws (each pair gives two
// values, the cosine's first), each value rounded to float32 once.
void fill_normal(EngineRng::Session& rng, float* values, std::int64_t count, double scale);

}  // namespace zorvane::kernels
