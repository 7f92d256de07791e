// Tape: the arena that owns every intermediate tensor of a forward pass, and the
// log of the ops that produced them. After reset() the same allocation sequence
// hands out the same tensor objects again, so recorded ops keep valid pointers
// while a training loop runs batch after batch without allocating.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "autograd/op.h"
#include "autograd/tensor.h"

namespace zorvane::autograd {

class Tape : public std::enable_shared_from_this<Tape>, public TensorOwner {
public:
    // `reserve_log`: room for a long forward pass up front, so recording it never
    // reallocates the log (the training graph's tapes). Tapes driven op by op from
    // Python grow the log as they go instead: such a tape often ends up as garbage
    // in a reference cycle with a Python op, and then waits for the collector.
    explicit Tape(bool record_ops = true, bool reserve_log = true);

    std::shared_ptr<const void> share_ownership() const override { return weak_from_this().lock(); }

    // Hands out the next arena tensor with shape rows x cols. It tracks gradients
    // only when the tape records and `requires_grad` is set; then its gradient is
    // zeroed. Reused data is stale until an op overwrites it.
    Tensor* alloc_tensor(Index rows, Index cols, bool requires_grad);

    // alloc_tensor, then a copy of `values` into the tensor's data.
    Tensor* push_tensor(const Eigen::Ref<const Matrix>& values, bool requires_grad);

    // Appends `op` to the log when the tape records; otherwise drops it.
    void record_op(std::shared_ptr<Op> op);

    // Runs every recorded op's backward, newest first. Seeds and clears nothing.
    // Refuses to start while the same tape's backward is running (an op's backward
    // calling it again).
    void backward();

    // Releases the recorded ops and rewinds the arena; tensors stay for reuse.
    // Allocates nothing.
    void reset();

    bool record_ops() const { return record_ops_; }
    void set_record_ops(bool record) { record_ops_ = record; }

    // Whether the ops built on this tape train or evaluate (Op::training): a
    // recording tape trains and one that records nothing (a prediction's) evaluates,
    // unless the runtime that owns the tape says otherwise.
    bool training() const { return training_; }
    void set_training(bool training) { training_ = training; }

    const std::vector<std::shared_ptr<Op>>& ops() const { return ops_; }
    std::deque<Tensor>& tensors() { return tensors_; }

    // Whether `t` is one of this tape's arena tensors.
    bool owns(const Tensor* t) const;

private:
    // Declaration order matters: ops are destroyed before the tensors they point to.
    std::deque<Tensor> tensors_;  // never relocates elements, so addresses stay valid
    std::uint64_t cursor_ = 0;    // tensors handed out since construction or reset
    std::vector<std::shared_ptr<Op>> ops_;
    bool record_ops_;
    bool training_;
    bool in_backward_ = false;
};

// Runs ops[i]->forward() in recording order (or backward() newest first). The log
// is re-read on every step because a Python-defined op may reset or extend the tape
// while it runs; each op is held for the duration of its own call, and entries
// emptied by a reset in progress are skipped.
void run_forward(const std::vector<std::shared_ptr<Op>>& ops);
void run_backward(const std::vector<std::shared_ptr<Op>>& ops);

}  // namespace zorvane::autograd
