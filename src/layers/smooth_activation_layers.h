// TanhLayer and SigmoidLayer: parameterless smooth activations. Each builds one op
// per forward pass and keeps no reference to tapes, tensors or ops.
#pragma once

#include "core/models/layer.h"

namespace zorvane::layers {

using autograd::Tape;
using autograd::Tensor;

class TanhLayer : public core::Layer {
public:
    Tensor* forward(Tape* tape, Tensor* input) override;
};

class SigmoidLayer : public core::Layer {
public:
    Tensor* forward(Tape* tape, Tensor* input) override;
};

}  // namespace zorvane::layers
