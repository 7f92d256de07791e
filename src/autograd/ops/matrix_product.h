// The three dense products a dense layer needs, forward and backward:
//   out  = a · b        out += g · bᵀ        out += aᵀ · g
// Small and vector-shaped products go through Eigen's expressions as usual. The
// blocked general product reuses its packing buffers across calls (per calling
// thread, grown only when a product needs more), so replaying a trace does not
// allocate; Eigen's own expression allocates them afresh on every call for all
// but small operands. Large products are split by rows over the OpenMP threads,
// except in a forked child, whose OpenMP pool is unusable.
#pragma once

#include "autograd/matrix.h"

namespace zorvane::autograd::ops {

// out (m, n) = a (m, k) · b (k, n); out must already be (m, n).
void product_assign(const Matrix& a, const Matrix& b, Matrix& out);

// out (m, k) += g (m, n) · bᵀ, with b (k, n).
void product_add_rhs_transposed(const Matrix& g, const Matrix& b, Matrix& out);

// out (k, n) += aᵀ · g, with a (m, k) and g (m, n).
void product_add_lhs_transposed(const Matrix& a, const Matrix& g, Matrix& out);

}  // namespace zorvane::autograd::ops
