// Element-wise joins of two values of a batch, forward and backward side by side:
// the residual add (out = a + b) and the column concatenation (out = [a | b]).
// Strides are in elements; nothing is allocated. Each element is one sum or one
// copy, so any split of rows or columns gives the same bits.
#pragma once

#include "kernels/matrix.h"

namespace zorvane::kernels {

// out (rows, n) = a (rows, n) + b (rows, n).
void add_forward(const float* a, Index lda, const float* b, Index ldb, Index rows, Index n,
                 float* out, Index ldo);

// into (rows, n) += g (rows, n), or into = 0 + g where `assign`: the bits of adding
// into a cleared gradient, without a pass to clear it. The add's backward calls it
// once per input; the concatenation's on each input's columns of g.
void add_backward(const float* g, Index ldg, Index rows, Index n, float* into, Index ldi,
                  bool assign);

// Columns [first, last) of out (rows, na + nb) = [a (rows, na) | b (rows, nb)].
void concat_forward(const float* a, Index lda, Index na, const float* b, Index ldb, Index rows,
                    Index first, Index last, float* out, Index ldo);

}  // namespace zorvane::kernels
