// Layer: the abstract model component. Given a tape and an input tensor it
// allocates its outputs on the tape, computes them at once and, when the tape
// records, appends the ops that carry gradients back.
#pragma once

#include <initializer_list>
#include <memory>
#include <vector>

#include "autograd/op.h"
#include "autograd/tape.h"
#include "autograd/tensor.h"

namespace zorvane::core {

using autograd::Tape;
using autograd::Tensor;

class Layer : public std::enable_shared_from_this<Layer>, public autograd::TensorOwner {
public:
    virtual ~Layer() = default;

    std::shared_ptr<const void> share_ownership() const override { return weak_from_this().lock(); }

    // Returns a tensor owned by `tape`.
    virtual Tensor* forward(Tape* tape, Tensor* input) = 0;

    // The layer's own trainable tensors, in a fixed order; empty by default.
    virtual std::vector<Tensor*> parameters();
};

// The last step of the recording protocol: run the freshly built op once so its
// output holds values, then hand it to the tape if the tape records. A recorded op
// keeps alive the owners of `operands` that are not the tape itself (an input
// pushed on another tape, a parameter of a layer nobody else keeps).
void run_and_record(Tape& tape, std::shared_ptr<autograd::Op> op,
                    std::initializer_list<const Tensor*> operands = {});

}  // namespace zorvane::core
