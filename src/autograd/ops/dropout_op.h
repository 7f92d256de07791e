// DropoutOp: inverted dropout, out = x * mask with a fresh mask each time it runs
// in a training step, and out = x when it evaluates. The mask's key is drawn from
// the engine generator at every training forward, so set_seed repeats a run and a
// replayed step never reuses the traced step's mask; the mask itself is kept for
// the backward sweep (kernels/dropout.h). A layer given a seed draws its keys
// from a generator of its own instead, so fits that run at once on several
// threads each draw their own sequence.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "autograd/op.h"
#include "autograd/tensor.h"
#include "kernels/engine_rng.h"

namespace zorvane::autograd::ops {

class DropoutOp : public Op {
public:
    // `p`: the probability of dropping an element, in [0, 1]. The keys come from
    // `keys`, or from the engine generator when null.
    DropoutOp(Tensor* input, Tensor* out, float p,
              std::shared_ptr<kernels::EngineRng> keys = nullptr);

    void forward() override;   // out = x * mask (training), x (evaluating)
    void backward() override;  // input.grad += g * mask, or g after an evaluating forward
    void backward_assigning_input() override;
    OpDescription describe() const override { return {OpKind::dropout, input_, nullptr, out_, p_}; }
    void evaluate_rows(const float* x, Index ldx, Index rows, float* out, Index ldo, Index first,
                       Index last) const override;

private:
    void backward(bool assign);

    Tensor* input_;  // (m, n)
    Tensor* out_;    // (m, n)
    float p_;
    std::shared_ptr<kernels::EngineRng> keys_;
    std::vector<std::uint8_t> kept_;  // the last training forward's mask, row by row
    Index mask_rows_ = 0;
    Index mask_cols_ = 0;
    bool masked_ = false;  // whether the last forward was a training one with p > 0
};

// Refuses a probability outside [0, 1] (NaN included); `who` starts the message.
void require_dropout_probability(float p, const char* who);

}  // namespace zorvane::autograd::ops
