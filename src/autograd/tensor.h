// Tensor: a value matrix, a gradient matrix of the same shape and a flag saying
// whether gradients are tracked. Tensors are owned by exactly one tape or layer;
// everything else, Python included, refers to them by pointer.
#pragma once

#include <memory>
#include <string>

#include "kernels/matrix.h"

namespace zorvane::autograd {

// What owns tensors (a tape, a layer). A recorded op shares the ownership of the
// owners of its operands, so that it never outlives the tensors it reads and writes.
class TensorOwner {
public:
    // A shared reference to the owner; empty when nothing owns it by shared reference.
    virtual std::shared_ptr<const void> share_ownership() const = 0;

protected:
    ~TensorOwner() = default;
};

struct Tensor {
    Matrix data;                         // (rows, cols)
    Matrix grad;                         // (rows, cols) when requires_grad, else whatever it was
    bool requires_grad;                  // ops add into grad only when set
    const TensorOwner* owner = nullptr;  // the tape or layer the tensor lives in

    // Takes `data` over; a tracked tensor starts with an all-zero gradient.
    Tensor(Matrix data, bool requires_grad, const TensorOwner* owner = nullptr);

    // Clears grad (keeping its shape) when gradients are tracked.
    void zero_grad();
};

// The debugging text of Tensor.__repr__: a header line, then the values
// right-aligned to the widest formatted element.
std::string format_tensor(const Tensor& t);

}  // namespace zorvane::autograd
