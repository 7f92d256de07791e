// TanhOp and SigmoidOp: the smooth element-wise activations. Both derivatives are
// functions of the output alone, so backward reads out.data, which no later op
// overwrites between the forward and backward sweeps of a replay.
#pragma once

#include "autograd/op.h"
#include "autograd/tensor.h"

namespace zorvane::autograd::ops {

// y[k] = tanh(x[k]) and y[k] = sigmoid(x[k]) for k < n, as the ops below compute
// them. Each value depends on x[k] alone, not on n, k or the addresses, so the
// compiled inference path gets the training op's bits row by row.
void tanh_values(const float* x, float* y, Index n);
void sigmoid_values(const float* x, float* y, Index n);

class TanhOp : public Op {
public:
    TanhOp(Tensor* input, Tensor* out);

    void forward() override;   // out = tanh(x), exactly +-1 once |x| saturates float32
    void backward() override;  // input.grad += g * (1 - y * y)

    // Operands, for compiling a recorded forward pass.
    Tensor* input() const { return input_; }
    Tensor* out() const { return out_; }

private:
    Tensor* input_;  // (m, n)
    Tensor* out_;    // (m, n)
};

class SigmoidOp : public Op {
public:
    SigmoidOp(Tensor* input, Tensor* out);

    void forward() override;   // out = 1 / (1 + exp(-x)), never NaN for finite x
    void backward() override;  // input.grad += g * y * (1 - y)

    Tensor* input() const { return input_; }
    Tensor* out() const { return out_; }

private:
    Tensor* input_;  // (m, n)
    Tensor* out_;    // (m, n)
};

}  // namespace zorvane::autograd::ops
