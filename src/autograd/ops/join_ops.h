// AddOp and ConcatOp: the ops that read two computed values and join them into
// one, a residual connection's sum and a column concatenation. They own nothing
// but the three addresses, so replay recomputes in place; the kernels are in
// kernels/join.h.
#pragma once

#include "autograd/op.h"
#include "autograd/tensor.h"

namespace zorvane::autograd::ops {

class AddOp : public Op {
public:
    AddOp(Tensor* a, Tensor* b, Tensor* out);

    void forward() override;   // out = a + b
    void backward() override;  // a.grad += out.grad; b.grad += out.grad
    OpDescription describe() const override { return {OpKind::add, a_, nullptr, out_, 0.0f, b_}; }

private:
    Tensor* a_;    // (m, n)
    Tensor* b_;    // (m, n)
    Tensor* out_;  // (m, n)
};

class ConcatOp : public Op {
public:
    ConcatOp(Tensor* a, Tensor* b, Tensor* out);

    void forward() override;   // out = [a | b]
    void backward() override;  // a.grad += out.grad's first p columns; b.grad += the q after
    OpDescription describe() const override {
        return {OpKind::concat, a_, nullptr, out_, 0.0f, b_};
    }

private:
    Tensor* a_;    // (m, p)
    Tensor* b_;    // (m, q)
    Tensor* out_;  // (m, p + q)
};

// The shape rules of both, shared with the layers so that a call and a replay
// refuse with the same words; `who` starts the message ("AddLayer", "AddOp").
void require_addable(const Matrix& a, const Matrix& b, const char* who);
void require_concatenable(const Matrix& a, const Matrix& b, const char* who);

}  // namespace zorvane::autograd::ops
