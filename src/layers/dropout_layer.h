// DropoutLayer: inverted dropout between layers. It holds only its probability;
// each forward pass builds one DropoutOp, which draws its mask in training steps
// and passes values through when the runtime evaluates.
#pragma once

#include "layers/layer.h"

namespace zorvane::layers {

using autograd::Tape;
using autograd::Tensor;

class DropoutLayer : public core::Layer {
public:
    // `p` in [0, 1], else std::invalid_argument.
    explicit DropoutLayer(float p = 0.5f);

    Tensor* forward(Tape* tape, Tensor* input) override;
    float p() const { return p_; }

private:
    float p_;
};

}  // namespace zorvane::layers
