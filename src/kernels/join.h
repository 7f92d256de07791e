// The kernels of the ops that join two values: the elementwise sum (a residual
// connection) and the column concatenation, forward and backward side by side.
// Nothing here allocates or checks shapes; the callers do both. Every operand is
// a block of `rows` rows in row-major storage whose rows start `stride` floats
// apart: the row width for a whole matrix, more for a column range of a wider
// block, which is how a fused replay hands over rows of its own buffers.
#pragma once

#include "kernels/matrix.h"

namespace zorvane::kernels {

// out (rows, n) = a (rows, n) + b (rows, n), each value on its own. out may be a
// or b.
void add_forward(const float* a, Index a_stride, const float* b, Index b_stride, float* out,
                 Index out_stride, Index rows, Index n);

// a_grad (rows, n) += g (rows, n) and b_grad (rows, n) += g, for each gradient
// that is not null. a_grad and b_grad may be the same block (a value added to
// itself), which then receives g twice.
void add_backward(const float* g, Index g_stride, float* a_grad, Index a_stride, float* b_grad,
                  Index b_stride, Index rows, Index n);

// out (rows, na + nb) = [a (rows, na) | b (rows, nb)].
void concat_forward(const float* a, Index a_stride, Index na, const float* b, Index b_stride,
                    Index nb, float* out, Index out_stride, Index rows);

// a_grad (rows, na) += g's first na columns and b_grad (rows, nb) += its nb
// columns after them, for each gradient that is not null; g is (rows, na + nb).
void concat_backward(const float* g, Index g_stride, float* a_grad, Index a_stride, Index na,
                     float* b_grad, Index b_stride, Index nb, Index rows);

// The same over whole matrices, whose shapes the caller has made to fit: out is
// already (rows, n) or (rows, na + nb), and a null gradient is skipped.
inline void add_forward(const Matrix& a, const Matrix& b, Matrix& out) {
    add_forward(a.data(), a.cols(), b.data(), b.cols(), out.data(), out.cols(), out.rows(),
                out.cols());
}
inline void add_backward(const Matrix& g, Matrix* a_grad, Matrix* b_grad) {
    add_backward(g.data(), g.cols(), a_grad != nullptr ? a_grad->data() : nullptr, g.cols(),
                 b_grad != nullptr ? b_grad->data() : nullptr, g.cols(), g.rows(), g.cols());
}
inline void concat_forward(const Matrix& a, const Matrix& b, Matrix& out) {
    concat_forward(a.data(), a.cols(), a.cols(), b.data(), b.cols(), b.cols(), out.data(),
                   out.cols(), out.rows());
}
// `na`: the columns of g that belong to a (a_grad may be null, so it cannot tell).
inline void concat_backward(const Matrix& g, Index na, Matrix* a_grad, Matrix* b_grad) {
    const Index nb = g.cols() - na;
    concat_backward(g.data(), g.cols(), a_grad != nullptr ? a_grad->data() : nullptr, na, na,
                    b_grad != nullptr ? b_grad->data() : nullptr, nb, nb, g.rows());
}

}  // namespace zorvane::kernels
