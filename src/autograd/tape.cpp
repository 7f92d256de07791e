#include "autograd/tape.h"

#include <stdexcept>
#include <utility>

namespace zorvane::autograd {

namespace {
constexpr std::size_t kReservedOps = 10000;
}

Tape::Tape(bool record_ops) : record_ops_(record_ops) {
    // Only a recording tape ever fills the log; inference tapes (one per predict)
    // skip the reservation.
    if (record_ops_) ops_.reserve(kReservedOps);
}

Tensor* Tape::alloc_tensor(Index rows, Index cols, bool requires_grad) {
    if (rows < 0 || cols < 0) {
        throw std::runtime_error("Tape.alloc_tensor: rows and cols must be non-negative, got " +
                                 shape_text(rows, cols) + ".");
    }
    const bool track = record_ops_ && requires_grad;
    if (cursor_ < tensors_.size()) {
        Tensor& t = tensors_[cursor_];
        resize_matrix(t.data, rows, cols);
        if (track) {
            resize_matrix(t.grad, rows, cols);
            t.grad.setZero();
        }
        t.requires_grad = track;
        ++cursor_;
        return &t;
    }
    tensors_.emplace_back(make_matrix(rows, cols), track);
    ++cursor_;
    return &tensors_.back();
}

Tensor* Tape::push_tensor(const Eigen::Ref<const Matrix>& values, bool requires_grad) {
    Tensor* t = alloc_tensor(values.rows(), values.cols(), requires_grad);
    t->data = values;  // same shape now, so this copies without reallocating
    return t;
}

void Tape::record_op(std::shared_ptr<Op> op) {
    if (!op) throw std::runtime_error("Tape.record_op: cannot record an empty op.");
    if (record_ops_) ops_.push_back(std::move(op));
}

void Tape::backward() { run_backward(ops_); }

void Tape::reset() {
    // Moved out first so that an op released here can never observe a half-cleared log.
    std::vector<std::shared_ptr<Op>> released;
    released.reserve(ops_.capacity());
    released.swap(ops_);
    released.clear();
    cursor_ = 0;
}

bool Tape::owns(const Tensor* t) const {
    // Newest first: a forward pass normally returns the tensor allocated last.
    for (auto it = tensors_.rbegin(); it != tensors_.rend(); ++it) {
        if (&*it == t) return true;
    }
    return false;
}

void run_forward(const std::vector<std::shared_ptr<Op>>& ops) {
    for (std::size_t i = 0; i < ops.size(); ++i) {
        std::shared_ptr<Op> op = ops[i];
        op->forward();
    }
}

void run_backward(const std::vector<std::shared_ptr<Op>>& ops) {
    for (std::size_t i = ops.size(); i-- > 0;) {
        if (i >= ops.size()) break;  // the log was cleared by an op
        std::shared_ptr<Op> op = ops[i];
        op->backward();
    }
}

}  // namespace zorvane::autograd
