#include "autograd/ops/join_ops.h"

#include <stdexcept>
#include <string>

#include "autograd/ops/op_shapes.h"
#include "kernels/join.h"

namespace zorvane::autograd::ops {

void require_addable(const Matrix& a, const Matrix& b, const char* who) {
    if (same_shape(a, b)) return;
    throw std::runtime_error(std::string(who) + ": cannot add values of shape " + shape_text(a) +
                             " and " + shape_text(b) + ": both inputs need the same shape.");
}

void require_concatenable(const Matrix& a, const Matrix& b, const char* who) {
    if (a.rows() == b.rows()) return;
    throw std::runtime_error(std::string(who) + ": cannot concatenate values of shape " +
                             shape_text(a) + " and " + shape_text(b) +
                             ": both inputs need the same number of rows.");
}

namespace {

// A tracked input's gradient must be its data's shape and the output gradient's.
void require_receives(const Tensor& input, const char* what, const Matrix& out_grad,
                      const char* context) {
    if (!input.requires_grad) return;
    require_grad_matches(input, what, context);
    const std::string grad_name = std::string("the gradient of ") + what;
    require_same_shape(out_grad, "the output gradient", input.grad, grad_name.c_str(), context);
}

}  // namespace

AddOp::AddOp(Tensor* a, Tensor* b, Tensor* out) : a_(a), b_(b), out_(out) {}

void AddOp::forward() {
    require_addable(a_->data, b_->data, "AddOp");
    shape_output(*out_, a_->data.rows(), a_->data.cols());
    const Index n = a_->data.cols();
    kernels::add_forward(a_->data.data(), n, b_->data.data(), n, a_->data.rows(), n,
                         out_->data.data(), n);
}

void AddOp::backward() {
    if (!a_->requires_grad && !b_->requires_grad) return;
    // Every shape is checked before either gradient is written.
    require_receives(*a_, "the first input", out_->grad, "AddOp.backward");
    require_receives(*b_, "the second input", out_->grad, "AddOp.backward");
    const Matrix& g = out_->grad;
    const Index n = g.cols();
    // One input read twice receives g twice, one pass after the other.
    if (a_->requires_grad) {
        kernels::add_backward(g.data(), n, g.rows(), n, a_->grad.data(), n, false);
    }
    if (b_->requires_grad) {
        kernels::add_backward(g.data(), n, g.rows(), n, b_->grad.data(), n, false);
    }
}

ConcatOp::ConcatOp(Tensor* a, Tensor* b, Tensor* out) : a_(a), b_(b), out_(out) {}

void ConcatOp::forward() {
    require_concatenable(a_->data, b_->data, "ConcatOp");
    shape_output(*out_, a_->data.rows(), a_->data.cols() + b_->data.cols());
    const Index p = a_->data.cols();
    const Index q = b_->data.cols();
    kernels::concat_forward(a_->data.data(), p, p, b_->data.data(), q, a_->data.rows(), 0, p + q,
                            out_->data.data(), p + q);
}

void ConcatOp::backward() {
    if (!a_->requires_grad && !b_->requires_grad) return;
    // The split is read from the inputs, so both must still be the shapes the
    // output gradient is made of; every shape is checked before a gradient is written.
    require_concatenable(a_->data, b_->data, "ConcatOp.backward");
    const Index rows = a_->data.rows();
    const Index p = a_->data.cols();
    const Index q = b_->data.cols();
    const Matrix& g = out_->grad;
    if (g.rows() != rows || g.cols() != p + q) {
        throw std::runtime_error("ConcatOp.backward: the output gradient has shape " +
                                 shape_text(g) + " but the inputs concatenate to shape " +
                                 shape_text(rows, p + q) + ".");
    }
    if (a_->requires_grad) require_grad_matches(*a_, "the first input", "ConcatOp.backward");
    if (b_->requires_grad) require_grad_matches(*b_, "the second input", "ConcatOp.backward");
    // Each input takes its own columns of g, the way the add takes all of them.
    if (a_->requires_grad && rows > 0) {
        kernels::add_backward(g.data(), p + q, rows, p, a_->grad.data(), p, false);
    }
    if (b_->requires_grad && rows > 0) {
        kernels::add_backward(g.data() + p, p + q, rows, q, b_->grad.data(), q, false);
    }
}

}  // namespace zorvane::autograd::ops
