#include "kernels/join.h"

#include <algorithm>

namespace zorvane::kernels {

namespace {

// into[j] += g[j] for j < n, a row at a time.
void add_rows_into(const float* g, Index g_stride, float* into, Index into_stride, Index rows,
                   Index n) {
    for (Index r = 0; r < rows; ++r) {
        const float* src = g + r * g_stride;
        float* dst = into + r * into_stride;
        for (Index j = 0; j < n; ++j) dst[j] += src[j];
    }
}

}  // namespace

void add_forward(const float* a, Index a_stride, const float* b, Index b_stride, float* out,
                 Index out_stride, Index rows, Index n) {
    for (Index r = 0; r < rows; ++r) {
        const float* x = a + r * a_stride;
        const float* y = b + r * b_stride;
        float* z = out + r * out_stride;
        for (Index j = 0; j < n; ++j) z[j] = x[j] + y[j];
    }
}

void add_backward(const float* g, Index g_stride, float* a_grad, Index a_stride, float* b_grad,
                  Index b_stride, Index rows, Index n) {
    // One pass per gradient, so a block that is both receives g twice in order.
    if (a_grad != nullptr) add_rows_into(g, g_stride, a_grad, a_stride, rows, n);
    if (b_grad != nullptr) add_rows_into(g, g_stride, b_grad, b_stride, rows, n);
}

void concat_forward(const float* a, Index a_stride, Index na, const float* b, Index b_stride,
                    Index nb, float* out, Index out_stride, Index rows) {
    for (Index r = 0; r < rows; ++r) {
        float* z = out + r * out_stride;
        std::copy_n(a + r * a_stride, na, z);
        std::copy_n(b + r * b_stride, nb, z + na);
    }
}

void concat_backward(const float* g, Index g_stride, float* a_grad, Index a_stride, Index na,
                     float* b_grad, Index b_stride, Index nb, Index rows) {
    if (rows == 0) return;  // g may then be null, with no column to offset
    if (a_grad != nullptr) add_rows_into(g, g_stride, a_grad, a_stride, rows, na);
    if (b_grad != nullptr) add_rows_into(g + na, g_stride, b_grad, b_stride, rows, nb);
}

}  // namespace zorvane::kernels
