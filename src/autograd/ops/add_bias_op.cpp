/*
 * Adds a bias row to every input row and, going back, sends the output gradient to the input
 * unchanged and to the bias summed over rows. Either operand may be untracked, and backward then
 * skips its checks and its gradient.
 */
#include "autograd/ops/add_bias_op.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "autograd/ops/op_shapes.h"
#include "kernels/activation.h"

namespace zorvane::autograd::ops {

namespace {

// The orientation matters as well as the count: for 3 input columns, (1, 3) passes and (3, 1) is
// refused.
void require_bias_row(const Tensor& input, const Tensor& bias) {
    if (bias.data.rows() == 1 && bias.data.cols() == input.data.cols()) return;
    throw std::runtime_error("AddBiasOp: the bias must be one row of " +
                             std::to_string(input.data.cols()) + " values, got shape " +
                             shape_text(bias.data) + ".");
}

}  // namespace

AddBiasOp::AddBiasOp(Tensor* input, Tensor* bias, Tensor* out,
                     std::shared_ptr<const void> keep_alive)
    : input_(input), bias_(bias), out_(out), keep_alive_(std::move(keep_alive)) {}

void AddBiasOp::forward() {
    // Runs before the output is shaped, so a bad bias leaves the output untouched.
    require_bias_row(*input_, *bias_);
    shape_output(*out_, input_->data.rows(), input_->data.cols());
    out_->data.noalias() = input_->data.rowwise() + bias_->data.row(0);
}

void AddBiasOp::backward() {
    // Every shape is checked before either gradient is written.
    if (input_->requires_grad) {
        require_grad_matches(*input_, "the input", "AddBiasOp.backward");
        require_same_shape(out_->grad, "the output gradient", input_->grad, "the input gradient",
                           "AddBiasOp.backward");
    }
    if (bias_->requires_grad) {
        require_grad_matches(*bias_, "the bias", "AddBiasOp.backward");
        // Only the columns have to agree, since the rows are summed away: a (32, 10) output
        // gradient fits a (1, 10) bias.
        if (out_->grad.cols() != bias_->grad.cols() || bias_->grad.rows() != 1) {
            throw std::runtime_error("AddBiasOp.backward: the output gradient has shape " +
                                     shape_text(out_->grad) + " but the bias has shape " +
                                     shape_text(bias_->grad) + ".");
        }
    }
    // Null tells add_gradients to leave the input out of its pass.
    Matrix* input_grad = input_->requires_grad ? &input_->grad : nullptr;
    if (bias_->requires_grad) {
        add_gradients(out_->grad, bias_->grad, input_grad);
    } else if (input_grad != nullptr) {
        input_grad->noalias() += out_->grad;
    }
}

void AddBiasOp::add_gradients(const Matrix& grad, Matrix& bias_grad, Matrix* input_grad) {
    // Reallocates nothing while the width stays the same, so replays reuse this row.
    resize_matrix(column_sums_, 1, grad.cols());
    // Each bias value reached every row, so its gradient is a column total: rows (1, 2) and (3, 4)
    // give (4, 6).
    kernels::column_sums(grad.data(), grad.rows(), grad.cols(), column_sums_.data(),
                         input_grad != nullptr ? input_grad->data() : nullptr);
    bias_grad.noalias() += column_sums_;
}

}  // namespace zorvane::autograd::ops
