"""Reference 32-bit Mersenne Twister (MT19937) and the dense-layer weight rule.

The engine never exposes its generator; tests reproduce its draws here and
compare them with what the engine derives from them (weights, shuffles).
"""

import numpy as np

_N = 624
_M = 397
_MASK32 = 0xFFFFFFFF
_UPPER_BIT = 0x80000000
_LOWER_BITS = 0x7FFFFFFF
_TWIST = 0x9908B0DF


class MT19937:
    """Standard MT19937 with the standard one-word seeding."""

    def __init__(self, seed):
        state = [seed & _MASK32]
        for i in range(1, _N):
            prev = state[-1]
            state.append((1812433253 * (prev ^ (prev >> 30)) + i) & _MASK32)
        self._state = state
        # The first draw regenerates the whole state block.
        self._index = _N

    def _regenerate(self):
        s = self._state
        for i in range(_N):
            y = (s[i] & _UPPER_BIT) | (s[(i + 1) % _N] & _LOWER_BITS)
            s[i] = s[(i + _M) % _N] ^ (y >> 1) ^ (_TWIST if y & 1 else 0)
        self._index = 0

    def next(self):
        """The next tempered 32-bit output."""
        if self._index >= _N:
            self._regenerate()
        y = self._state[self._index]
        self._index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        y ^= y >> 18
        return y & _MASK32

    def take(self, count):
        return [self.next() for _ in range(count)]


def draws(seed, count):
    """The first `count` outputs after seeding with `seed`."""
    return MT19937(seed).take(count)


def glorot_limit(input_dim, output_dim):
    """sqrt(6 / (in + out)), every step rounded to float32 like the engine."""
    return np.sqrt(np.float32(6.0) / np.float32(input_dim + output_dim))


def dense_weights(rng, input_dim, output_dim):
    """Weights of DenseLayer(input_dim, output_dim) built from the draws of `rng`.

    Each weight takes one draw in row-major order: the top 24 bits become a
    fraction u in [0, 1), then w = u * (limit - (-limit)) + (-limit), all in
    float32 so the result is bit-exact.
    """
    limit = glorot_limit(input_dim, output_dim)
    low = np.float32(-limit)
    span = np.float32(limit - low)
    scale = np.float32(2.0**-24)
    weights = np.empty((input_dim, output_dim), dtype=np.float32)
    for i in range(input_dim):
        for j in range(output_dim):
            u = np.float32(rng.next() >> 8) * scale
            weights[i, j] = np.float32(u * span) + low
    return weights
