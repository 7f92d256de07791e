// Inverted dropout over a batch's values, forward and backward side by side. The
// mask is a pure function of a key (drawn once per step from the engine
// generator) and each element's position, so any split of rows, columns or
// threads draws the same mask, and a replay of the same step with the same key
// would too. Nothing is allocated.
#pragma once

#include <cstdint>

#include "kernels/matrix.h"

namespace zorvane::kernels {

// The factor a kept element is multiplied by, 1 / (1 - p) in float32.
float dropout_scale(float p);

// For k < n: kept[k] = 1 where element k is kept (with probability 1 - p, decided
// by `key` and k alone), 0 where dropped; out[k] = x[k] * m with m the element's
// factor, dropout_scale(p) where kept and 0 where not. The mask is kept as bytes,
// a quarter of the traffic of the factors it stands for. x and out may be the
// same array.
void dropout_forward(const float* x, std::uint8_t* kept, float* out, Index n, std::uint64_t key,
                     float p);

// dx[k] += g[k] * m for k < n, or dx[k] = 0 + g[k] * m where `assign`, with m the
// factor dropout_forward multiplied element k by.
void dropout_backward(const float* g, const std::uint8_t* kept, float p, float* dx, Index n,
                      bool assign);

}  // namespace zorvane::kernels
