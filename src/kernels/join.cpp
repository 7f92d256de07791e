/*
 * Adds, accumulates and concatenates strided rows of floats; a stride wider than the row lets a
 * caller pass a column slice of a larger matrix.
 */
#include "kernels/join.h"

#include <algorithm>

namespace zorvane::kernels {

void add_forward(const float* a, Index lda, const float* b, Index ldb, Index rows, Index n,
                 float* out, Index ldo) {
    for (Index r = 0; r < rows; ++r) {
        const float* ar = a + r * lda;
        const float* br = b + r * ldb;
        float* o = out + r * ldo;
        for (Index j = 0; j < n; ++j) o[j] = ar[j] + br[j];
    }
}

void add_backward(const float* g, Index ldg, Index rows, Index n, float* into, Index ldi,
                  bool assign) {
    for (Index r = 0; r < rows; ++r) {
        const float* gr = g + r * ldg;
        float* d = into + r * ldi;
        // With assign the old contents of into are not read, so they may be uninitialised.
        if (assign) {
            // 0 + g, not g: a gradient of -0 becomes +0, as in a cleared gradient.
            for (Index j = 0; j < n; ++j) d[j] = 0.0f + gr[j];
        } else {
            for (Index j = 0; j < n; ++j) d[j] += gr[j];
        }
    }
}

void concat_forward(const float* a, Index lda, Index na, const float* b, Index ldb, Index rows,
                    Index first, Index last, float* out, Index ldo) {
    // Splits [first, last) at column na. With na = 3, first = 2, last = 5, a's column 2 goes to
    // o[2] and b's columns 0 and 1 to o[3] and o[4]; a range wholly on one side skips the other
    // copy.
    const Index a_end = std::min(last, na);
    const Index b_first = std::max(first, na);
    for (Index r = 0; r < rows; ++r) {
        float* o = out + r * ldo;
        if (first < a_end) std::copy(a + r * lda + first, a + r * lda + a_end, o + first);
        if (b_first < last) {
            std::copy(b + r * ldb + (b_first - na), b + r * ldb + (last - na), o + b_first);
        }
    }
}

}  // namespace zorvane::kernels
