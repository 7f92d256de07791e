// DropoutOp: inverted dropout, out = x * mask with a fresh mask each time it runs
// in a training step, and out = x when it evaluates. The mask's key is drawn from
// the engine generator at every training forward, so set_seed repeats a run and a
// replayed step never reuses the traced step's mask; the mask itself is kept for
// the backward sweep (kernels/dropout.h).
#pragma once

#include <cstdint>

#include "autograd/op.h"
#include "autograd/tensor.h"

namespace zorvane::autograd::ops {

class DropoutOp : public Op {
public:
    // `p`: the probability of dropping an element, in [0, 1].
    DropoutOp(Tensor* input, Tensor* out, float p);

    void forward() override;   // out = x * mask (training), x (evaluating)
    void backward() override;  // input.grad += g * mask, or g after an evaluating forward
    OpDescription describe() const override { return {OpKind::dropout, input_, nullptr, out_, p_}; }
    void evaluate_rows(const float* x, Index ldx, Index rows, float* out, Index ldo, Index first,
                       Index last) const override;

private:
    Tensor* input_;  // (m, n)
    Tensor* out_;    // (m, n)
    float p_;
    Matrix mask_;          // (m, n): the last training forward's factors
    bool masked_ = false;  // whether the last forward was a training one with p > 0
};

// Refuses a probability outside [0, 1] (NaN included); `who` starts the message.
void require_dropout_probability(float p, const char* who);

}  // namespace zorvane::autograd::ops
