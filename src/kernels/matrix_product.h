// The three dense products a dense layer needs, forward and backward:
//   out  = a · b        out += g · bᵀ        out += aᵀ · g
// Forward products of a few rows (a batch of one to eight samples) run on a kernel
// of our own that reads both operands where they lie: packing them, as the blocked
// product does, costs more than the arithmetic at that size. Other small and
// vector-shaped products go through Eigen's expressions as usual. The
// blocked general product reuses its packing buffers across calls (per calling
// thread, grown only when a product needs more), so replaying a trace does not
// allocate; Eigen's own expression allocates them afresh on every call for all
// but small operands. Large products are split by rows over the OpenMP threads,
// except in a forked child, whose OpenMP pool is unusable.
#pragma once

#include "kernels/activation.h"
#include "kernels/matrix.h"

namespace zorvane::kernels {

// out (m, n) = a (m, k) · b (k, n); out must already be (m, n).
void product_assign(const Matrix& a, const Matrix& b, Matrix& out);

// out (m, k) += g (m, n) · bᵀ, with b (k, n).
void product_add_rhs_transposed(const Matrix& g, const Matrix& b, Matrix& out);

// out (m, k) = g · bᵀ: the bits of clearing out and adding, with no pass of its own
// to clear it.
void product_rhs_transposed(const Matrix& g, const Matrix& b, Matrix& out);

// out (k, n) += aᵀ · g, with a (m, k) and g (m, n).
void product_add_lhs_transposed(const Matrix& a, const Matrix& g, Matrix& out);

// out(r, j) = act(bias(j) + Σₖ x(r, k)·w(k, j)) for r < rows, j < n; bias may be null.
// Every element is summed on its own, in order of k, with one fused multiply-add per
// term where the CPU has them, so its value depends on its own row of x and on w
// alone: not on the other rows, on `rows`, or on which thread computes it. The
// activations are the ops' own (kernels/activation.h): the rectifiers are applied
// while the sums are in registers, a smooth one in a pass over each finished row.
// Strides are in elements; nothing is allocated.
void rows_product(const float* x, Index x_stride, Index rows, Index depth, const float* w,
                  Index w_stride, Index n, const float* bias, Activation act, float alpha,
                  float* out, Index out_stride);

// The same product with w packed by pack_weights: column panels laid out one after
// the other, which keeps a panel's slice in the first-level cache while many rows
// go through it. Packing moves values only, so the results are bit for bit those of
// rows_product. packed_weights_size(depth, n) floats hold the packed copy; they must
// be initialised (zeros, or an earlier packing), since a panel that already holds
// the weights' bits is left unwritten. Panels are packed independently: for `first` a multiple of
// kPackedColumnGrain, pack_weights(w + first, w_stride, depth, last - first, packed + first *
// depth) writes what packing all n columns writes there, so threads can share the work.
constexpr Index kPackedColumnGrain = 32;
Index packed_weights_size(Index depth, Index n);
void pack_weights(const float* w, Index w_stride, Index depth, Index n, float* packed);
void rows_product_packed(const float* x, Index x_stride, Index rows, Index depth,
                         const float* packed, Index n, const float* bias, Activation act,
                         float alpha, float* out, Index out_stride);

// out (m, n) = act(a · b + bias), bias one value per column or null: the same bits
// as product_assign followed by the bias add and activation ops, in fewer passes
// over out (the row kernels apply both while the sums are in registers).
// With `residual` (m, n, contiguous), it is added last, as an add op adds it to the
// finished values. With `pre` (m, n, contiguous), the values the activation
// reads (a · b + bias) are left there too, for a derivative that reads them.
void product_bias_activation(const Matrix& a, const Matrix& b, const float* bias, Activation act,
                             float alpha, Matrix& out, const float* residual = nullptr,
                             float* pre = nullptr);

}  // namespace zorvane::kernels
