// ReLUOp and LeakyReLUOp: the element-wise rectifiers. They differ only in what
// happens to values that are not positive. The backward slope is decided from the
// input values, which replay leaves intact between the forward and backward sweeps.
#pragma once

#include "autograd/op.h"
#include "autograd/tensor.h"

namespace zorvane::autograd::ops {

class ReLUOp : public Op {
public:
    ReLUOp(Tensor* input, Tensor* out);

    void forward() override;   // out = x < 0 ? 0 : x   (NaN and -0.0 pass through)
    void backward() override;  // input.grad += x > 0 ? g : 0
    OpDescription describe() const override { return {OpKind::relu, input_, nullptr, out_, 0.0f}; }

private:
    Tensor* input_;  // (m, n)
    Tensor* out_;    // (m, n)
};

class LeakyReLUOp : public Op {
public:
    LeakyReLUOp(Tensor* input, Tensor* out, float alpha);

    void forward() override;   // out = x > 0 ? x : x * alpha
    void backward() override;  // input.grad += x > 0 ? g : alpha * g
    OpDescription describe() const override {
        return {OpKind::leaky_relu, input_, nullptr, out_, alpha_};
    }

private:
    Tensor* input_;  // (m, n)
    Tensor* out_;    // (m, n)
    float alpha_;    // copied from the layer when the op is built
};

}  // namespace zorvane::autograd::ops
