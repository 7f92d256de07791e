// The parameterless activation layers, one per row of the activation table
// (kernels/activation.h). Each builds one ActivationOp per forward pass and keeps
// no reference to tapes, tensors or ops; the classes exist so that Python sees
// one type per activation.
#pragma once

#include "kernels/activation.h"
#include "layers/layer.h"

namespace zorvane::layers {

using autograd::Tape;
using autograd::Tensor;

class ActivationLayer : public core::Layer {
public:
    Tensor* forward(Tape* tape, Tensor* input) override;

protected:
    explicit ActivationLayer(kernels::Activation act, float alpha = 0.0f)
        : act_(act), alpha_(alpha) {}

private:
    kernels::Activation act_;
    float alpha_;  // a leaky rectifier's slope for values that are not positive
};

class ReLULayer : public ActivationLayer {
public:
    ReLULayer() : ActivationLayer(kernels::Activation::relu) {}
};

class LeakyReLULayer : public ActivationLayer {
public:
    explicit LeakyReLULayer(float alpha = 0.01f)
        : ActivationLayer(kernels::Activation::leaky_relu, alpha) {}
};

class TanhLayer : public ActivationLayer {
public:
    TanhLayer() : ActivationLayer(kernels::Activation::tanh) {}
};

class SigmoidLayer : public ActivationLayer {
public:
    SigmoidLayer() : ActivationLayer(kernels::Activation::sigmoid) {}
};

class GELULayer : public ActivationLayer {
public:
    GELULayer() : ActivationLayer(kernels::Activation::gelu) {}
};

class SiLULayer : public ActivationLayer {
public:
    SiLULayer() : ActivationLayer(kernels::Activation::silu) {}
};

}  // namespace zorvane::layers
