// The two parameterless layers that join two values: AddLayer (a residual
// connection's sum) and ConcatLayer (a column concatenation). They are called
// with two inputs; the one-input forward of the Layer interface refuses, since a
// runtime that hands them a single tensor has no second value to give.
#pragma once

#include "layers/layer.h"

namespace zorvane::layers {

using autograd::Tape;
using autograd::Tensor;

class AddLayer : public core::Layer {
public:
    Tensor* forward(Tape* tape, Tensor* input) override;  // refuses
    // a + b, both (m, n).
    Tensor* forward(Tape* tape, Tensor* a, Tensor* b);
};

class ConcatLayer : public core::Layer {
public:
    Tensor* forward(Tape* tape, Tensor* input) override;  // refuses
    // [a | b], a (m, p) and b (m, q) giving (m, p + q).
    Tensor* forward(Tape* tape, Tensor* a, Tensor* b);
};

}  // namespace zorvane::layers
