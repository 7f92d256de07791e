// MatMulOp: out = a · b, the product half of a dense layer. Keeps only the three
// addresses (plus a share of the layer that owns `b`), so replay recomputes in place.
#pragma once

#include <memory>

#include "autograd/op.h"
#include "autograd/tensor.h"

namespace zorvane::autograd::ops {

class MatMulOp : public Op {
public:
    // `keep_alive` is the owner of b (the layer); a recorded op must not outlive it.
    MatMulOp(Tensor* a, Tensor* b, Tensor* out, std::shared_ptr<const void> keep_alive = nullptr);

    void forward() override;   // out.data = a.data · b.data
    void backward() override;  // a.grad += out.grad · b.dataᵀ; b.grad += a.dataᵀ · out.grad
    OpDescription describe() const override { return {OpKind::matmul, a_, b_, out_, 0.0f}; }

private:
    Tensor* a_;    // (m, k)
    Tensor* b_;    // (k, n)
    Tensor* out_;  // (m, n)
    std::shared_ptr<const void> keep_alive_;
};

}  // namespace zorvane::autograd::ops
