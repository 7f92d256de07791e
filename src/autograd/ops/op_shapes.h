// Shape handling shared by the built-in ops. Python can change a tensor's data or
// flag through the setters at any time, so every op checks the few extents it
// relies on once per call (never per element) before reading or writing, and
// reshapes its output itself when a replayed batch has another row count.
#pragma once

#include "autograd/tensor.h"

namespace zorvane::autograd::ops {

// A tracked input must have a gradient of its data's shape before it is added into.
void require_grad_matches(const Tensor& t, const char* what, const char* context);

// Gives an op's output the shape rows x cols; a tracked output gets a zeroed
// gradient of that shape too. Nothing happens (and nothing is allocated) when the
// shape is already right, which is every replayed batch but a short last one.
void shape_output(Tensor& out, Index rows, Index cols);

}  // namespace zorvane::autograd::ops
