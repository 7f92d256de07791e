// The element-wise parts of the cross-entropy losses, in packet form only: every
// value, the last few of an array included, goes through the same packet code, so
// its bits depend on its own inputs alone, not on where it sits in the batch, on
// the batch's row count or on how the work was shared out. The losses sum the
// terms themselves, in their own fixed order.
#pragma once

#include "kernels/matrix.h"

namespace zorvane::kernels {

// The binary cross-entropy of logits z against targets t, for k < n:
//   loss[k] = max(z, 0) - z t + log1p(e^-|z|),
// written so that no exponential sees a positive argument, and, when `slope` is
// given, its derivative times `scale`,
//   slope[k] = scale ((1 - t) sigmoid(z) - t sigmoid(-z)) = scale (sigmoid(z) - t),
// a difference of two non-negative terms of which one vanishes for t in {0, 1}:
// a confident prediction keeps its small gradient's digits instead of rounding
// sigmoid(z) to 1 first.
void logistic_loss_terms(const float* z, const float* t, float* loss, float* slope, float scale,
                         Index n);

// The same with a weight p[k] on the positive term:
//   loss[k] = (1 - t) softplus(z) + p t softplus(-z),
//   slope[k] = scale ((1 - t) sigmoid(z) - p t sigmoid(-z)),
// sums of non-negative terms.
void weighted_logistic_loss_terms(const float* z, const float* t, const float* p, float* loss,
                                  float* slope, float scale, Index n);

// y[k] = e^x[k] for x[k] <= 0, into the subnormal range and 0 past it; x and y may
// be the same array.
void nonpositive_exponentials(const float* x, float* y, Index n);

// y[k] = log x[k]; x and y may be the same array.
void logarithms(const float* x, float* y, Index n);

// sums[i] = the sum of row i of x (rows x cols, row-major), in an order that
// depends on cols alone: not on the row's address, as Eigen's sums do (they start
// their packets where the memory is aligned), nor on the row count.
void row_sums(const float* x, Index rows, Index cols, float* sums);

}  // namespace zorvane::kernels
