/*
 * Refills the MT19937 state in place and shuffles with its draws; next32() triggers the refill
 * once all words are used, even mid-shuffle.
 */
#include "core/data/numpy_random_state.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace zorvane::core {

namespace {

constexpr int kShift = 397;
constexpr std::uint32_t kTwist = 0x9908b0dfu;
constexpr std::uint32_t kUpper = 0x80000000u;
constexpr std::uint32_t kLower = 0x7fffffffu;

inline std::uint32_t twist(std::uint32_t high, std::uint32_t low, std::uint32_t far) {
    const std::uint32_t y = (high & kUpper) | (low & kLower);
    return far ^ (y >> 1) ^ ((y & 1u) != 0 ? kTwist : 0u);
}

}  // namespace

NumPyRandomState::NumPyRandomState(const std::uint32_t* key, int position) {
    // 624 is valid: every word is used, so the next draw regenerates first.
    if (position < 0 || position > kStateWords) {
        throw std::invalid_argument("An MT19937 state's position must be in [0, 624], got " +
                                    std::to_string(position) + ".");
    }
    std::copy_n(key, kStateWords, key_.begin());
    position_ = position;
}

void NumPyRandomState::regenerate() {
    constexpr int n = kStateWords;
    int i = 0;
    for (; i < n - kShift; ++i) key_[i] = twist(key_[i], key_[i + 1], key_[i + kShift]);
    // From i = 227 the far word wraps to one already rewritten in this pass (227 reads key_[0]),
    // so the order must stay ascending.
    for (; i < n - 1; ++i) key_[i] = twist(key_[i], key_[i + 1], key_[i + kShift - n]);
    key_[n - 1] = twist(key_[n - 1], key_[0], key_[kShift - 1]);
    position_ = 0;
}

void shuffle_like_numpy(NumPyRandomState& rng, std::int64_t* values, std::size_t count) {
    // For count 3, i is 2, then 1; a count of 0 or 1 draws nothing and leaves the generator
    // unmoved.
    for (std::size_t i = count; i-- > 1;) {
        const std::size_t j = rng.interval(static_cast<std::uint32_t>(i));
        std::swap(values[i], values[j]);
    }
}

}  // namespace zorvane::core
