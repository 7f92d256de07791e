// TanhOp and SigmoidOp: the smooth element-wise activations. Both derivatives are
// functions of the output alone, so backward reads out.data, which no later op
// overwrites between the forward and backward sweeps of a replay.
#pragma once

#include "autograd/op.h"
#include "autograd/tensor.h"

namespace zorvane::autograd::ops {

class TanhOp : public Op {
public:
    TanhOp(Tensor* input, Tensor* out);

    void forward() override;   // out = tanh(x), exactly +-1 once |x| saturates float32
    void backward() override;  // input.grad += g * (1 - y * y)
    OpDescription describe() const override { return {OpKind::tanh, input_, nullptr, out_, 0.0f}; }

private:
    Tensor* input_;  // (m, n)
    Tensor* out_;    // (m, n)
};

class SigmoidOp : public Op {
public:
    SigmoidOp(Tensor* input, Tensor* out);

    void forward() override;   // out = 1 / (1 + exp(-x)), never NaN for finite x
    void backward() override;  // input.grad += g * y * (1 - y)
    OpDescription describe() const override {
        return {OpKind::sigmoid, input_, nullptr, out_, 0.0f};
    }

private:
    Tensor* input_;  // (m, n)
    Tensor* out_;    // (m, n)
};

}  // namespace zorvane::autograd::ops
