// Tensor: a value matrix, a gradient matrix of the same shape and a flag saying
// whether gradients are tracked. Tensors are owned by exactly one tape or layer;
// everything else, Python included, refers to them by pointer.
#pragma once

#include <string>

#include "autograd/matrix.h"

namespace zorvane::autograd {

struct Tensor {
    Matrix data;         // (rows, cols)
    Matrix grad;         // (rows, cols) when requires_grad, else whatever it was
    bool requires_grad;  // ops add into grad only when set

    // Takes `data` over; a tracked tensor starts with an all-zero gradient.
    Tensor(Matrix data, bool requires_grad);

    // Clears grad (keeping its shape) when gradients are tracked.
    void zero_grad();
};

// The debugging text of Tensor.__repr__: a header line, then the values
// right-aligned to the widest formatted element.
std::string format_tensor(const Tensor& t);

}  // namespace zorvane::autograd
