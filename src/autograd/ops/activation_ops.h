// ActivationOp: an element-wise activation (kernels/activation.h names them all),
// out = act(x). Tanh and sigmoid take the backward slope from the output values,
// the others from the input values; replay leaves both intact between the
// forward and backward sweeps.
#pragma once

#include "autograd/op.h"
#include "autograd/tensor.h"
#include "kernels/activation.h"

namespace zorvane::autograd::ops {

class ActivationOp : public Op {
public:
    // `alpha`: a leaky rectifier's slope, copied from the layer when the op is built.
    ActivationOp(Tensor* input, Tensor* out, kernels::Activation act, float alpha = 0.0f);

    void forward() override;   // out = act(x)   (NaN and -0.0 pass a rectifier)
    void backward() override;  // input.grad += act'(x or y) * g
    OpDescription describe() const override {
        return {OpKind::activation, input_, nullptr, out_, alpha_, nullptr, act_};
    }

private:
    Tensor* input_;  // (m, n)
    Tensor* out_;    // (m, n)
    kernels::Activation act_;
    float alpha_;
};

}  // namespace zorvane::autograd::ops
