// Shape guards shared by the built-in ops. Python can change a tensor's data or
// flag through the setters at any time, so every op checks the few extents it
// relies on once per call (never per element) before reading or writing.
#pragma once

#include "autograd/tensor.h"

namespace zorvane::autograd::ops {

// A tracked input must have a gradient of its data's shape before it is added into.
void require_grad_matches(const Tensor& t, const char* what, const char* context);

}  // namespace zorvane::autograd::ops
