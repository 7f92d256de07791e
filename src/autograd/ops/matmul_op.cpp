/*
 * Multiplies two matrices going forward and adds the two matching gradients going backward, all
 * through the tensor pointers given at construction. Forward shapes the output before filling it.
 * Backward needs the output's gradient to be filled in already and reads both operands' data as
 * they stand at that moment.
 */
#include "autograd/ops/matmul_op.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "autograd/ops/op_shapes.h"
#include "kernels/matrix_product.h"

namespace zorvane::autograd::ops {

namespace {

using kernels::product_add_lhs_transposed;
using kernels::product_add_rhs_transposed;
using kernels::product_assign;

// An input of shape (32, 8) fits weights of shape (8, 4), since both inner extents are 8; weights
// of shape (4, 8) throw.
void require_inner_match(const Tensor& a, const Tensor& b) {
    if (a.data.cols() == b.data.rows()) return;
    throw std::runtime_error("MatMulOp: the input has " + std::to_string(a.data.cols()) +
                             " columns but the weights have " + std::to_string(b.data.rows()) +
                             " rows; input shape " + shape_text(a.data) + ", weights shape " +
                             shape_text(b.data) + ".");
}

}  // namespace

MatMulOp::MatMulOp(Tensor* a, Tensor* b, Tensor* out, std::shared_ptr<const void> keep_alive)
    : a_(a), b_(b), out_(out), keep_alive_(std::move(keep_alive)) {}

void MatMulOp::forward() {
    require_inner_match(*a_, *b_);
    const Index m = a_->data.rows();
    const Index n = b_->data.cols();
    shape_output(*out_, m, n);
    product_assign(a_->data, b_->data, out_->data);
}

void MatMulOp::backward() {
    // With neither operand tracked, backward returns before the shape checks, so a mismatch throws
    // nothing here.
    if (!a_->requires_grad && !b_->requires_grad) return;
    // Checked again because either operand's data may have changed shape since forward ran.
    require_inner_match(*a_, *b_);
    if (out_->grad.rows() != a_->data.rows() || out_->grad.cols() != b_->data.cols()) {
        throw std::runtime_error("MatMulOp.backward: the output gradient has shape " +
                                 shape_text(out_->grad) + " but the product has shape " +
                                 shape_text(a_->data.rows(), b_->data.cols()) + ".");
    }
    // Every shape is checked before either gradient is written.
    if (a_->requires_grad) require_grad_matches(*a_, "the input", "MatMulOp.backward");
    if (b_->requires_grad) require_grad_matches(*b_, "the weights", "MatMulOp.backward");
    // Both products add to the gradient, so a tensor used by several ops collects the sum of their
    // contributions.
    if (a_->requires_grad) product_add_rhs_transposed(out_->grad, b_->data, a_->grad);
    if (b_->requires_grad) product_add_lhs_transposed(a_->data, out_->grad, b_->grad);
}

}  // namespace zorvane::autograd::ops
