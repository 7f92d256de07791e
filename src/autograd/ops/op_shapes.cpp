/*
 * Compares gradient shapes with data shapes and resizes op outputs, so that ops can work on
 * buffers of matching extents.
 */
#include "autograd/ops/op_shapes.h"

#include <string>

namespace zorvane::autograd::ops {

void require_grad_matches(const Tensor& t, const char* what, const char* context) {
    // Returning here keeps the usual call from building the message string.
    if (same_shape(t.grad, t.data)) return;
    const std::string grad_name = std::string("the gradient of ") + what;
    require_same_shape(t.grad, grad_name.c_str(), t.data, "its data", context);
}

void shape_output(Tensor& out, Index rows, Index cols) {
    if (out.data.rows() == rows && out.data.cols() == cols) return;
    resize_matrix(out.data, rows, cols);
    if (out.requires_grad) {
        resize_matrix(out.grad, rows, cols);
        out.grad.setZero();
    }
}

}  // namespace zorvane::autograd::ops
