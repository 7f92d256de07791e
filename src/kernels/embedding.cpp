/*
 * Turns tabular feature values into wider output rows by table look-up, cosine and sine pairs, or
 * position within bins, and passes gradients back through each. The forward loops fill just the
 * output columns in [first, last), so a caller can hand out disjoint bands; the backward loops
 * cover whole rows and add into their gradients without clearing them. Category codes are checked
 * on the way forward but not on the way back, so the look-up's backward needs input that has
 * already passed. The periodic backward also needs the complete forward output, since it takes its
 * cosines and sines from there.
 */
#include "kernels/embedding.h"

#include <algorithm>
#include <cstring>

namespace zorvane::kernels {

// The position returned holds the feature's index j, not the input column it maps to.
CodePosition find_bad_code(const float* x, Index ldx, Index rows, FeatureColumns features,
                           Index categories) {
    for (Index r = 0; r < rows; ++r) {
        const float* xr = x + r * ldx;
        for (Index j = 0; j < features.count; ++j) {
            Index code = 0;
            if (!category_code(xr[features.column(j)], categories, code)) return {r, j};
        }
    }
    return {};
}

CodePosition embedding_forward(const float* x, Index ldx, Index rows, FeatureColumns features,
                               const float* table, Index categories, Index dim, float* out,
                               Index ldo, Index first, Index last) {
    // Besides skipping empty bands, this keeps a dim of 0 away from the divisions below.
    if (first >= last || dim <= 0) return {};
    // The band may start or end inside a feature. With dim 4 and [6, 13), features 1 to 3 are
    // visited: feature 1 fills columns 6 and 7 from table offset 2, and feature 3 fills column 12
    // alone.
    const Index first_feature = first / dim;
    const Index end_feature = (last - 1) / dim + 1;
    for (Index r = 0; r < rows; ++r) {
        const float* xr = x + r * ldx;
        float* yr = out + r * ldo;
        for (Index j = first_feature; j < end_feature; ++j) {
            Index code = 0;
            // Only features that overlap the band are checked, and output written before the bad
            // code stays written.
            if (!category_code(xr[features.column(j)], categories, code)) return {r, j};
            // The part of this feature's columns inside [first, last).
            const Index from = std::max(first, j * dim);
            const Index to = std::min(last, (j + 1) * dim);
            std::memcpy(yr + from, table + code * dim + (from - j * dim),
                        sizeof(float) * static_cast<std::size_t>(to - from));
        }
    }
    return {};
}

void embedding_backward(const float* g, Index ldg, const float* x, Index ldx, Index rows,
                        FeatureColumns features, Index dim, float* table_grad) {
    for (Index r = 0; r < rows; ++r) {
        const float* xr = x + r * ldx;
        const float* gr = g + r * ldg;
        for (Index j = 0; j < features.count; ++j) {
            // All features share one table, so equal codes in different rows or features add into
            // the same gradient row.
            const auto code = static_cast<Index>(xr[features.column(j)]);
            float* into = table_grad + code * dim;
            const float* from = gr + j * dim;
            for (Index d = 0; d < dim; ++d) into[d] += from[d];
        }
    }
}

void periodic_forward(const float* x, Index ldx, Index rows, FeatureColumns features,
                      const float* c, Index k, float* out, Index ldo, Index first, Index last) {
    if (first >= last || k <= 0) return;
    const Index span = 2 * k;
    const Index first_feature = first / span;
    const Index end_feature = (last - 1) / span + 1;
    for (Index r = 0; r < rows; ++r) {
        const float* xr = x + r * ldx;
        float* yr = out + r * ldo;
        for (Index j = first_feature; j < end_feature; ++j) {
            const float value = xr[features.column(j)];
            const float* cj = c + j * k;
            const Index base = j * span;
            // Offsets within the feature's block, cosines first. With k = 3 and [4, 11), feature 0
            // covers w = 4 and 5, the sines of coefficients 1 and 2, and feature 1 covers w = 0 to
            // 4.
            const Index from = std::max(first, base) - base;
            const Index to = std::min(last, base + span) - base;
            for (Index w = from; w < to; ++w) {
                const Index q = w < k ? w : w - k;
                const float v = (kTwoPi * cj[q]) * value;
                yr[base + w] = w < k ? std::cos(v) : std::sin(v);
            }
        }
    }
}

void periodic_backward(const float* g, const float* y, Index ldg, const float* x, Index ldx,
                       Index rows, FeatureColumns features, const float* c, Index k, float* c_grad,
                       float* sums, float* dx, Index lddx) {
    const Index n = features.count * k;
    // sums is touched only when c_grad is given, so it may be null otherwise.
    if (c_grad != nullptr) std::fill(sums, sums + n, 0.0f);
    const Index span = 2 * k;
    for (Index r = 0; r < rows; ++r) {
        const float* xr = x + r * ldx;
        const float* gr = g + r * ldg;
        const float* yr = y + r * ldg;
        for (Index j = 0; j < features.count; ++j) {
            const Index col = features.column(j);
            const float value = xr[col];
            const float* gj = gr + j * span;
            const float* yj = yr + j * span;
            const float* cj = c + j * k;
            float* sj = c_grad != nullptr ? sums + j * k : nullptr;
            // Gathered over the feature's coefficients first, so dx receives one addition per
            // feature and row.
            float into_x = 0.0f;
            for (Index q = 0; q < k; ++q) {
                // d cos(v) = -sin(v) dv and d sin(v) = cos(v) dv, read off the output.
                const float dv = gj[k + q] * yj[q] - gj[q] * yj[k + q];
                // The angle's derivative by c is 2 pi x; the constant factor waits until the rows
                // are summed.
                if (sj != nullptr) sj[q] += dv * value;
                if (dx != nullptr) into_x += dv * (kTwoPi * cj[q]);
            }
            if (dx != nullptr) dx[r * lddx + col] += into_x;
        }
    }
    if (c_grad != nullptr) {
        for (Index i = 0; i < n; ++i) c_grad[i] += kTwoPi * sums[i];
    }
}

void piecewise_linear_forward(const float* x, Index ldx, Index rows,
                              const PiecewiseLinearBins& bins, float* out, Index ldo, Index first,
                              Index last) {
    for (Index r = 0; r < rows; ++r) {
        const float* xr = x + r * ldx;
        float* yr = out + r * ldo;
        for (Index t = first; t < last; ++t) {
            // A bin's right edge is the next entry of edges. For edges 0, 2, 6 and x = 3, the
            // first bin gives 1 and the last (3 - 2) / 4 = 0.25.
            const float* edge = bins.edges + bins.left[t];
            yr[t] = piecewise_linear_value(xr[bins.column[t]], edge[0], edge[1], bins.clip[t]);
        }
    }
}

void piecewise_linear_backward(const float* g, Index ldg, const float* x, Index ldx, Index rows,
                               const PiecewiseLinearBins& bins, Index width, float* dx,
                               Index lddx) {
    for (Index r = 0; r < rows; ++r) {
        const float* xr = x + r * ldx;
        const float* gr = g + r * ldg;
        float* dr = dx + r * lddx;
        for (Index t = 0; t < width; ++t) {
            const float value = xr[bins.column[t]];
            const float* edge = bins.edges + bins.left[t];
            const unsigned char clip = bins.clip[t];
            // These tests must match piecewise_linear_value: a clipped component is constant and
            // passes no gradient, including at x equal to the right edge.
            if ((clip & kClipBelow) != 0 && value < edge[0]) continue;
            if ((clip & kClipAbove) != 0 && value >= edge[1]) continue;
            dr[bins.column[t]] += gr[t] / (edge[1] - edge[0]);
        }
    }
}

}  // namespace zorvane::kernels
