// The two parameterless activation layers. Each builds one rectifier op per
// forward pass; neither keeps any reference to tapes, tensors or ops.
#pragma once

#include "core/models/layer.h"

namespace zorvane::layers {

using autograd::Tape;
using autograd::Tensor;

class ReLULayer : public core::Layer {
public:
    Tensor* forward(Tape* tape, Tensor* input) override;
};

class LeakyReLULayer : public core::Layer {
public:
    explicit LeakyReLULayer(float alpha = 0.01f) : alpha_(alpha) {}
    Tensor* forward(Tape* tape, Tensor* input) override;

private:
    float alpha_;  // slope for values that are not positive
};

}  // namespace zorvane::layers
