// DenseLayer: output = input · weights + bias. Owns its two parameter tensors
// (they live inside the layer, so their addresses are fixed for its whole life)
// and records a MatMulOp followed by an AddBiasOp on every forward pass.
#pragma once

#include "layers/layer.h"

namespace zorvane::layers {

using autograd::Tape;
using autograd::Tensor;

class DenseLayer : public core::Layer {
public:
    // Glorot-uniform weights drawn from the engine generator; zero bias.
    DenseLayer(int input_dim, int output_dim);

    Tensor* forward(Tape* tape, Tensor* input) override;
    std::vector<Tensor*> parameters() override;  // weights, then bias
    void visit_parameters(ParameterVisitor& visitor) override;

    Matrix get_weights() const { return weights_.data; }
    Matrix get_bias() const { return bias_.data; }

private:
    Tensor weights_;  // (input_dim, output_dim)
    Tensor bias_;     // (1, output_dim)
};

}  // namespace zorvane::layers
