// The embeddings of tabular features, forward and backward side by side: the
// look-up of category codes in a table, the periodic embedding (the cosines and
// sines of trained multiples of a value) and the piecewise-linear encoding over
// fixed bins. Every output element is computed from its own row alone, so any
// split of rows, columns or threads gives the same bits, and every backward sums
// each gradient element's contributions over the rows top to bottom, whatever
// the thread count. Strides are in elements; nothing is allocated.
#pragma once

#include <cmath>

#include "kernels/matrix.h"

namespace zorvane::kernels {

// The input columns an embedding reads, one per feature: columns[j] for feature
// j, or column j itself when `columns` is null.
struct FeatureColumns {
    const Index* columns;
    Index count;  // the features

    Index column(Index j) const { return columns != nullptr ? columns[j] : j; }
};

// Where a code that is not one was met: its row and its feature; row -1 when
// every code was one.
struct CodePosition {
    Index row = -1;
    Index feature = -1;
};

// Whether `v` is a category code of a table with `categories` rows, an integer
// in [0, categories) (NaN and the infinities are not); stores it in `code`. The
// bound is compared in double, which holds every row count exactly.
inline bool category_code(float v, Index categories, Index& code) {
    if (!(v >= 0.0f) || !(static_cast<double>(v) < static_cast<double>(categories))) return false;
    if (std::floor(v) != v) return false;
    code = static_cast<Index>(v);
    return true;
}

// The first value of rows [0, rows) that is not a category code, row by row and
// feature by feature within a row.
CodePosition find_bad_code(const float* x, Index ldx, Index rows, FeatureColumns features,
                           Index categories);

// Columns [first, last) of out (rows, features * dim): out[r, j * dim + d] =
// table[code of x[r, column j], d]. A value that is not a code stops the kernel
// before it reads the table for it; its position is returned (row -1 when every
// code was one).
CodePosition embedding_forward(const float* x, Index ldx, Index rows, FeatureColumns features,
                               const float* table, Index categories, Index dim, float* out,
                               Index ldo, Index first, Index last);

// table_grad[code of x[r, column j], d] += g[r, j * dim + d], row by row from the
// top and feature by feature within a row, so each element of the table's
// gradient sums its rows in one fixed order. Every value read must be a code of
// the table (find_bad_code).
void embedding_backward(const float* g, Index ldg, const float* x, Index ldx, Index rows,
                        FeatureColumns features, Index dim, float* table_grad);

// 2 pi in float32: a periodic embedding's angle is (kTwoPi * c) * x.
constexpr float kTwoPi = 6.28318530717958647692f;

// Columns [first, last) of out (rows, features * 2k): feature j (coefficients
// c[j * k + q], q < k) writes cos(v_q) at column j * 2k + q and sin(v_q) at
// j * 2k + k + q, where v_q = (kTwoPi * c[j * k + q]) * x[r, column j].
void periodic_forward(const float* x, Index ldx, Index rows, FeatureColumns features,
                      const float* c, Index k, float* out, Index ldo, Index first, Index last);

// The backward of periodic_forward from the output's gradient g and values y
// (both (rows, features * 2k), stride ldg): with dv = g_sin * cos(v) - g_cos *
// sin(v), c_grad[jq] += kTwoPi * (the sum over rows, top to bottom, of dv * x)
// and dx[r, column j] += the sum over q of dv * (kTwoPi * c[jq]). A null c_grad
// or dx takes nothing; `sums` (features * k) is scratch for c_grad's sums.
void periodic_backward(const float* g, const float* y, Index ldg, const float* x, Index ldx,
                       Index rows, FeatureColumns features, const float* c, Index k, float* c_grad,
                       float* sums, float* dx, Index lddx);

// A piecewise-linear encoding's bins, one output column per bin: column t reads
// input column column[t] and encodes it over [edges[left[t]], edges[left[t] + 1]).
// clip[t] says which sides of the bin are clipped: below (0 where x is under the
// bin), unless it is its feature's first bin, and above (1 where x reaches the
// bin's right edge), unless it is the last.
struct PiecewiseLinearBins {
    const float* edges;
    const Index* left;
    const Index* column;
    const unsigned char* clip;
};
constexpr unsigned char kClipBelow = 1;
constexpr unsigned char kClipAbove = 2;

// One bin's component of x: 0 under a bin clipped below, 1 at or over the right
// edge of a bin clipped above, else (x - left) / (right - left).
inline float piecewise_linear_value(float x, float left, float right, unsigned char clip) {
    if ((clip & kClipBelow) != 0 && x < left) return 0.0f;
    if ((clip & kClipAbove) != 0 && x >= right) return 1.0f;
    return (x - left) / (right - left);
}

// Columns [first, last) of out: out[r, t] = the component of bin t of x[r, column t].
void piecewise_linear_forward(const float* x, Index ldx, Index rows,
                              const PiecewiseLinearBins& bins, float* out, Index ldo, Index first,
                              Index last);

// dx[r, column t] += g[r, t] / (right - left) for every bin t whose component is
// not clipped at x[r, column t], bins in order.
void piecewise_linear_backward(const float* g, Index ldg, const float* x, Index ldx, Index rows,
                               const PiecewiseLinearBins& bins, Index width, float* dx, Index lddx);

}  // namespace zorvane::kernels
