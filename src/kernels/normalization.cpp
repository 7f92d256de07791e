/*
 * Training forwards compute a mean first and then the squared deviations from it, in two passes
 * over the values. They store the float mean and inverse deviation that the matching backward
 * reads to rebuild the normalised values from x, so a backward needs its forward's input and
 * statistics unchanged. The batch kernels sum down columns through column_sums and the layer
 * kernels sum along rows through row_sum. The batch forward also updates the running statistics,
 * which batch_norm_evaluate only reads. Scratch in the caller's sums buffer is overwritten by each
 * call that uses it and carries nothing from forward to backward.
 */
#include "kernels/normalization.h"

#include <algorithm>
#include <cmath>

namespace zorvane::kernels {

namespace {

// The addition and the root stay in double, with a single rounding to float at the end. Epsilon
// keeps a constant column or row finite: variance 0 with epsilon 0.0001 gives about 100, where a
// zero epsilon would divide by zero.
float inverse_deviation(double variance, float epsilon) {
    return static_cast<float>(1.0 / std::sqrt(variance + static_cast<double>(epsilon)));
}

// The running statistic moved towards the batch's, rounded once.
float moved(float running, double batch, float momentum) {
    // Momentum is widened before the subtraction, so 1 - m is taken in double. With running 1,
    // batch 3 and momentum 0.1 the result is about 1.2.
    const double m = static_cast<double>(momentum);
    return static_cast<float>((1.0 - m) * static_cast<double>(running) + m * batch);
}

// Columns are worked in chunks of this many, their factors on the stack.
constexpr Index kChunk = 64;

// A row's sum of term(j), j < n, in one fixed order that still vectorises: term j
// goes to running sum j % kLanes while whole groups of kLanes last, the sums are
// then added in lane order, and the terms of the last, partial group after them.
// One running sum would make every addition wait for the one before.
constexpr Index kLanes = 16;

template <class Term>
double row_sum(Index n, Term term) {
    double lanes[kLanes] = {};
    Index j = 0;
    // For n = 35, two whole groups cover j = 0 to 31 and terms 32, 33 and 34 are left for the last
    // loop. Below 16 terms the lanes stay zero and the sum is a plain one in order.
    for (; j + kLanes <= n; j += kLanes) {
        for (Index k = 0; k < kLanes; ++k) lanes[k] += term(j + k);
    }
    // Double addition is not associative, so changing the lane count or this order can change the
    // low bits of the result.
    double sum = 0.0;
    for (Index k = 0; k < kLanes; ++k) sum += lanes[k];
    for (; j < n; ++j) sum += term(j);
    return sum;
}

// Columns are summed this many at a time, their running sums held in registers
// through all the rows; each column's sum still runs from the top row down.
constexpr Index kBlock = 32;

// sums[j] = the sum of term(r, j) over the rows r, for j < width.
template <class Term>
void column_sums(Index rows, Index width, Term term, double* sums) {
    for (Index begin = 0; begin < width; begin += kBlock) {
        const Index w = std::min(kBlock, width - begin);
        double s[kBlock] = {};
        // A full block runs its inner loop a constant number of times, which lets the compiler
        // unroll it and keep s in registers. Width 70 gives blocks of 32, 32 and 6. Both branches
        // add a column's terms in the same row order, so its sum does not depend on the block it
        // falls in.
        if (w == kBlock) {
            for (Index r = 0; r < rows; ++r) {
                for (Index k = 0; k < kBlock; ++k) s[k] += term(r, begin + k);
            }
        } else {
            for (Index r = 0; r < rows; ++r) {
                for (Index k = 0; k < w; ++k) s[k] += term(r, begin + k);
            }
        }
        // The results replace whatever sums held, so callers need not clear their scratch.
        std::copy_n(s, w, sums + begin);
    }
}

// The same for two terms at once: a_sums[j] and b_sums[j].
template <class TermA, class TermB>
void column_sums(Index rows, Index width, TermA a, TermB b, double* a_sums, double* b_sums) {
    for (Index begin = 0; begin < width; begin += kBlock) {
        const Index w = std::min(kBlock, width - begin);
        double sa[kBlock] = {}, sb[kBlock] = {};
        if (w == kBlock) {
            for (Index r = 0; r < rows; ++r) {
                for (Index k = 0; k < kBlock; ++k) {
                    sa[k] += a(r, begin + k);
                    sb[k] += b(r, begin + k);
                }
            }
        } else {
            for (Index r = 0; r < rows; ++r) {
                for (Index k = 0; k < w; ++k) {
                    sa[k] += a(r, begin + k);
                    sb[k] += b(r, begin + k);
                }
            }
        }
        std::copy_n(sa, w, a_sums + begin);
        std::copy_n(sb, w, b_sums + begin);
    }
}

}  // namespace

void batch_norm_forward(const float* x, Index ldx, Index rows, Index first, Index last,
                        float epsilon, float momentum, const BatchNormColumns& c, float* out,
                        Index ldo) {
    // Each range owns the slice from 2 * first to 2 * last, so disjoint ranges can share one
    // buffer. For columns 64 to 95, the sums take entries 128 to 159 and the squares 160 to 191.
    double* sum = c.sums + 2 * first;
    double* squares = sum + (last - first);
    const Index width = last - first;
    const float* xs = x + first;
    column_sums(
        rows, width, [xs, ldx](Index r, Index j) { return static_cast<double>(xs[r * ldx + j]); },
        sum);
    const double count = static_cast<double>(rows);
    // This division must come before the next pass, whose term reads the means through mu.
    for (Index j = 0; j < width; ++j) sum[j] /= count;  // now the mean
    const double* mu = sum;
    column_sums(
        rows, width,
        [xs, ldx, mu](Index r, Index j) {
            const double d = static_cast<double>(xs[r * ldx + j]) - mu[j];
            return d * d;
        },
        squares);
    // A column holding 1 and 3 has mean 2 and squares 2: the biased variance 2 / 2 = 1 goes into
    // invstd, the unbiased 2 / 1 = 2 into the running variance. A single row would make the latter
    // 0 / 0.
    for (Index j = 0; j < width; ++j) {
        const Index k = first + j;
        const double variance = squares[j] / count;
        c.mean[k] = static_cast<float>(sum[j]);
        c.invstd[k] = inverse_deviation(variance, epsilon);
        c.running_mean[k] = moved(c.running_mean[k], sum[j], momentum);
        c.running_var[k] = moved(c.running_var[k], squares[j] / (count - 1.0), momentum);
    }
    const float* mean = c.mean + first;
    const float* invstd = c.invstd + first;
    const float* scale = c.scale + first;
    const float* shift = c.shift + first;
    for (Index r = 0; r < rows; ++r) {
        const float* xr = x + r * ldx + first;
        float* yr = out + r * ldo + first;
        for (Index j = 0; j < width; ++j) {
            // The rounded float mean and invstd are used here, not the doubles, so backward can
            // repeat this expression and get the same xhat.
            const float xhat = (xr[j] - mean[j]) * invstd[j];
            yr[j] = xhat * scale[j] + shift[j];
        }
    }
}

void batch_norm_backward(const float* g, Index ldg, const float* x, Index ldx, Index rows,
                         Index first, Index last, const BatchNormColumns& c, float* scale_grad,
                         float* shift_grad, float* dx, Index ldd, bool assign) {
    const Index width = last - first;
    double* sum_g = c.sums + 2 * first;
    double* sum_gx = sum_g + width;
    const float* mean = c.mean + first;
    const float* invstd = c.invstd + first;
    const float* gs = g + first;
    const float* xs = x + first;
    // Both sums come from one pass over the rows, and they overwrite the forward's scratch, which
    // is no longer needed.
    column_sums(
        rows, width, [gs, ldg](Index r, Index j) { return static_cast<double>(gs[r * ldg + j]); },
        [gs, ldg, xs, ldx, mean, invstd](Index r, Index j) {
            const float xhat = (xs[r * ldx + j] - mean[j]) * invstd[j];
            return static_cast<double>(gs[r * ldg + j]) * static_cast<double>(xhat);
        },
        sum_g, sum_gx);
    if (scale_grad != nullptr) {
        // The total is rounded to float once and then added, so gradients already gathered from
        // other uses are kept.
        for (Index j = 0; j < width; ++j) scale_grad[first + j] += static_cast<float>(sum_gx[j]);
    }
    if (shift_grad != nullptr) {
        for (Index j = 0; j < width; ++j) shift_grad[first + j] += static_cast<float>(sum_g[j]);
    }
    // The parameter gradients are finished by now, so a caller that needs no input gradient skips
    // only the second pass.
    if (dx == nullptr) return;
    const double count = static_cast<double>(rows);
    float mean_g[kChunk], mean_gx[kChunk], gain[kChunk];
    for (Index begin = 0; begin < width; begin += kChunk) {
        const Index chunk = std::min(kChunk, width - begin);
        // Each column's factors, rounded once: the same floats for every row.
        for (Index j = 0; j < chunk; ++j) {
            mean_g[j] = static_cast<float>(sum_g[begin + j] / count);
            mean_gx[j] = static_cast<float>(sum_gx[begin + j] / count);
            gain[j] = c.scale[first + begin + j] * invstd[begin + j];
        }
        const float* mu = mean + begin;
        const float* inv = invstd + begin;
        for (Index r = 0; r < rows; ++r) {
            const float* gr = g + r * ldg + first + begin;
            const float* xr = x + r * ldx + first + begin;
            float* dr = dx + r * ldd + first + begin;
            for (Index j = 0; j < chunk; ++j) {
                const float xhat = (xr[j] - mu[j]) * inv[j];
                // The two subtracted terms carry the effect of x on the batch's mean and
                // deviation. Ignoring epsilon, x = (1, 3) gives xhat = (-1, 1); with g = (1, 0),
                // mean_g is 0.5 and mean_gx is -0.5, so the first row gets 1 - 0.5 - 0.5 = 0 and
                // the second 0 - 0.5 + 0.5 = 0.
                const float share = gain[j] * (gr[j] - mean_g[j] - xhat * mean_gx[j]);
                // Adding 0.0f turns a negative zero into a positive one, as adding to a cleared
                // buffer would. With assign set, dr is never read, so it may hold anything
                // beforehand.
                dr[j] = assign ? 0.0f + share : dr[j] + share;
            }
        }
    }
}

void batch_norm_evaluate(const float* x, Index ldx, Index rows, Index first, Index last,
                         const float* scale, const float* shift, const float* running_mean,
                         const float* running_var, float epsilon, float* out, Index ldo) {
    float factor[kChunk];
    // Here begin is an absolute column, unlike in batch_norm_backward, where it counts from first.
    for (Index begin = first; begin < last; begin += kChunk) {
        const Index width = std::min(kChunk, last - begin);
        for (Index j = 0; j < width; ++j) {
            // Scale is folded into the factor before it meets x, whereas the training forward
            // multiplies by invstd and then by scale, so the two can differ in the last bits even
            // for equal statistics.
            factor[j] = scale[begin + j] * inverse_deviation(running_var[begin + j], epsilon);
        }
        const float* mean = running_mean + begin;
        const float* offset = shift + begin;
        for (Index r = 0; r < rows; ++r) {
            const float* xr = x + r * ldx + begin;
            float* yr = out + r * ldo + begin;
            for (Index j = 0; j < width; ++j) yr[j] = (xr[j] - mean[j]) * factor[j] + offset[j];
        }
    }
}

void layer_norm_forward(const float* x, Index ldx, Index rows, Index n, Index first, Index last,
                        const float* scale, const float* shift, float epsilon, float* out,
                        Index ldo, float* mean, float* invstd) {
    const double count = static_cast<double>(n);
    for (Index r = 0; r < rows; ++r) {
        const float* xr = x + r * ldx;
        // The statistics cover all n values even when only columns first to last are written, so
        // calls on different column ranges of a row agree on its mean and deviation.
        const double mu = row_sum(n, [xr](Index j) { return static_cast<double>(xr[j]); }) / count;
        const double squares = row_sum(n, [xr, mu](Index j) {
            const double d = static_cast<double>(xr[j]) - mu;
            return d * d;
        });
        const float m = static_cast<float>(mu);
        const float s = inverse_deviation(squares / count, epsilon);
        if (mean != nullptr) mean[r] = m;
        if (invstd != nullptr) invstd[r] = s;
        float* yr = out + r * ldo;
        for (Index j = first; j < last; ++j) {
            const float xhat = (xr[j] - m) * s;
            yr[j] = xhat * scale[j] + shift[j];
        }
    }
}

void layer_norm_backward(const float* g, Index ldg, const float* x, Index ldx, Index rows, Index n,
                         const float* scale, const float* mean, const float* invstd, double* sums,
                         float* scale_grad, float* shift_grad, float* dx, Index ldd, bool assign) {
    double* sum_gx = sums;
    double* sum_g = sums + n;
    // Unlike column_sums, the loop below adds into this scratch row by row, so it has to start at
    // zero.
    std::fill(sums, sums + 2 * n, 0.0);
    const double count = static_cast<double>(n);
    for (Index r = 0; r < rows; ++r) {
        const float* gr = g + r * ldg;
        const float* xr = x + r * ldx;
        const float m = mean[r];
        const float s = invstd[r];
        for (Index j = 0; j < n; ++j) {
            const double gj = static_cast<double>(gr[j]);
            sum_gx[j] += gj * static_cast<double>((xr[j] - m) * s);
            sum_g[j] += gj;
        }
        // The product g * scale is rounded to float before widening, which matches the float
        // product used for dx below.
        const double sum_d =
            row_sum(n, [gr, scale](Index j) { return static_cast<double>(gr[j] * scale[j]); });
        const double sum_dx = row_sum(n, [gr, scale, xr, m, s](Index j) {
            return static_cast<double>(gr[j] * scale[j]) * static_cast<double>((xr[j] - m) * s);
        });
        // This skips to the next row and does not return, because the column sums still need the
        // remaining rows.
        if (dx == nullptr) continue;
        const float mean_d = static_cast<float>(sum_d / count);
        const float mean_dx = static_cast<float>(sum_dx / count);
        float* dr = dx + r * ldd;
        for (Index j = 0; j < n; ++j) {
            const float xhat = (xr[j] - m) * s;
            // Scale varies along the row, so it sits inside d and enters both means; only s,
            // shared by the whole row, can be factored out.
            const float share = s * (gr[j] * scale[j] - mean_d - xhat * mean_dx);
            dr[j] = assign ? 0.0f + share : dr[j] + share;
        }
    }
    // The parameter gradients wait until the last row, so each column's total is rounded to float
    // once and not at every row.
    if (scale_grad != nullptr) {
        for (Index j = 0; j < n; ++j) scale_grad[j] += static_cast<float>(sum_gx[j]);
    }
    if (shift_grad != nullptr) {
        for (Index j = 0; j < n; ++j) shift_grad[j] += static_cast<float>(sum_g[j]);
    }
}

}  // namespace zorvane::kernels
