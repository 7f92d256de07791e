/*
 * Lets a matching gradient through after one shape comparison and builds the error text only on a
 * mismatch.
 */
#include "autograd/ops/op_checks.h"

#include <string>

namespace zorvane::autograd::ops {

void require_grad_matches(const Tensor& t, const char* what, const char* context) {
    if (same_shape(t.grad, t.data)) return;
    const std::string grad_name = std::string("the gradient of ") + what;
    require_same_shape(t.grad, grad_name.c_str(), t.data, "its data", context);
}

}  // namespace zorvane::autograd::ops
