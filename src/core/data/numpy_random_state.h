// NumPy's legacy random stream (RandomState: MT19937 and its bounded draws), as
// far as a shuffle needs it. The estimators shuffle their rows with a RandomState
// every epoch, as scikit-learn's do; drawing the same permutations natively lets a
// fit run all its epochs without a trip to Python each, and hands the generator
// back exactly where NumPy's own shuffles would have left it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zorvane::core {

class NumPyRandomState {
public:
    static constexpr int kStateWords = 624;

    // The generator RandomState.get_state() describes: its key (624 words) and
    // position (0 to 624). std::invalid_argument for a position outside that.
    NumPyRandomState(const std::uint32_t* key, int position);

    // Inline: a shuffle draws once or twice per row.
    std::uint32_t next32() {
        if (position_ == kStateWords) regenerate();
        std::uint32_t y = key_[position_++];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        y ^= y >> 18;
        return y;
    }

    // A value in [0, max] for max < 2^32, drawn by masked rejection as RandomState
    // draws a bounded integer.
    std::uint32_t interval(std::uint32_t max) {
        if (max == 0) return 0;
        // The smallest all-ones mask covering max; draws above max are thrown away.
        std::uint32_t mask = max;
        mask |= mask >> 1;
        mask |= mask >> 2;
        mask |= mask >> 4;
        mask |= mask >> 8;
        mask |= mask >> 16;
        std::uint32_t value = 0;
        do {
            value = next32() & mask;
        } while (value > max);
        return value;
    }

    const std::array<std::uint32_t, kStateWords>& key() const { return key_; }
    int position() const { return position_; }

private:
    void regenerate();

    std::array<std::uint32_t, kStateWords> key_{};
    int position_ = kStateWords;
};

// RandomState.shuffle of a one-dimensional array of `count` values: swaps from the
// last position down, each with a position drawn in [0, i]. count < 2^32.
void shuffle_like_numpy(NumPyRandomState& rng, std::int64_t* values, std::size_t count);

}  // namespace zorvane::core
