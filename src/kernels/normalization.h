// Batch and layer normalisation over a batch's values, forward and backward side
// by side. Batch normalisation takes its statistics per column, over the rows;
// layer normalisation per row, over the columns. Every statistic and every
// parameter gradient is summed in double, in one fixed order (a column's from the
// top row down, a row's from its first column on), so no split of rows, columns
// or threads changes a bit: a batch normalisation's kernels work on any range of
// columns, [first, last), and a layer normalisation's on any range of rows.
// Strides are in elements; the callers own every buffer, so nothing is allocated.
#pragma once

#include "kernels/matrix.h"

namespace zorvane::kernels {

// One batch normalisation's per-column tensors, each indexed by column (the
// callers offset nothing: columns [first, last) of each are read or written).
struct BatchNormColumns {
    const float* scale;
    const float* shift;
    float* running_mean;
    float* running_var;
    float* mean;    // the batch's mean, kept for backward
    float* invstd;  // 1 / sqrt(the batch's biased variance + epsilon), kept for backward
    double* sums;   // scratch, two per column
};

// A training step's forward on columns [first, last) of x (rows >= 2): each
// column's mean and biased variance over the rows, out = (x - mean) * invstd *
// scale + shift, and the running statistics moved towards the batch's:
// running = (1 - momentum) * running + momentum * batch, with the unbiased
// variance for the running variance.
void batch_norm_forward(const float* x, Index ldx, Index rows, Index first, Index last,
                        float epsilon, float momentum, const BatchNormColumns& c, float* out,
                        Index ldo);

// The training step's backward on columns [first, last), from the output's
// gradient g and the input x of the forward above (whose mean and invstd it
// reads): scale_grad += sum(g * xhat), shift_grad += sum(g) over the rows (each
// where not null) and,
// when dx is not null, dx += scale * invstd * (g - mean(g) - xhat * mean(g * xhat))
// with xhat = (x - mean) * invstd.
void batch_norm_backward(const float* g, Index ldg, const float* x, Index ldx, Index rows,
                         Index first, Index last, const BatchNormColumns& c, float* scale_grad,
                         float* shift_grad, float* dx, Index ldd);

// The evaluating forward on columns [first, last) of any number of rows, from the
// running statistics: out = (x - running_mean) * (scale / sqrt(running_var +
// epsilon)) + shift. Each column's factor is worked out the same way whatever the
// range, so any split of rows or columns gives the same bits.
void batch_norm_evaluate(const float* x, Index ldx, Index rows, Index first, Index last,
                         const float* scale, const float* shift, const float* running_mean,
                         const float* running_var, float epsilon, float* out, Index ldo);

// Layer normalisation of `rows` rows of n values (n >= 1): each row's mean and
// biased variance over its n values, then columns [first, last) of out =
// (x - mean) * invstd * scale + shift. Where mean and invstd are not null they
// take each row's statistics (for backward).
void layer_norm_forward(const float* x, Index ldx, Index rows, Index n, Index first, Index last,
                        const float* scale, const float* shift, float epsilon, float* out,
                        Index ldo, float* mean, float* invstd);

// The backward of layer_norm_forward over all n columns, from the output's
// gradient g and the forward's input and row statistics: scale_grad +=
// sum(g * xhat) and shift_grad += sum(g) over the rows (summed top to bottom in
// `sums`, two doubles per column; each where not null), and, when dx is not null, dx += invstd * (d -
// mean(d) - xhat * mean(d * xhat)) with d = g * scale, the means over each row.
void layer_norm_backward(const float* g, Index ldg, const float* x, Index ldx, Index rows, Index n,
                         const float* scale, const float* mean, const float* invstd,
                         double* sums, float* scale_grad, float* shift_grad, float* dx,
                         Index ldd);

}  // namespace zorvane::kernels
