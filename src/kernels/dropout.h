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

// For k < n: mask[k] = dropout_scale(p) where element k is kept (with probability
// 1 - p, decided by `key` and k alone), 0 where dropped; out[k] = x[k] * mask[k].
// x and out may be the same array.
void dropout_forward(const float* x, float* mask, float* out, Index n, std::uint64_t key, float p);

// dx[k] += g[k] * mask[k] for k < n, or dx[k] = 0 + g[k] * mask[k] where `assign`.
void dropout_backward(const float* g, const float* mask, float* dx, Index n, bool assign);

}  // namespace zorvane::kernels
