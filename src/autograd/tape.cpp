#include "autograd/tape.h"

#include <stdexcept>
#include <utility>

namespace zorvane::autograd {

namespace {
constexpr std::size_t kReservedOps = 10000;
}

Tape::Tape(bool record_ops, bool reserve_log) : record_ops_(record_ops), training_(record_ops) {
    // Only a recording tape ever fills the log; inference tapes (one per predict)
    // skip the reservation.
    if (record_ops_ && reserve_log) ops_.reserve(kReservedOps);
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
    tensors_.emplace_back(make_matrix(rows, cols), track, this);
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

void Tape::backward() {
    if (in_backward_) {
        throw std::runtime_error(
            "Tape.backward was called again while the same tape's backward is running (a "
            "re-entrant call from an op's backward); run it once, after the forward pass.");
    }
    in_backward_ = true;
    try {
        run_backward(ops_);
    } catch (...) {
        in_backward_ = false;
        throw;
    }
    in_backward_ = false;
}

void Tape::reset() {
    cursor_ = 0;
    // Released first to last in place, so the log keeps its room and nothing is
    // allocated. An op whose release runs Python code (a __del__ that uses this tape)
    // sees emptied entries, which the runners skip.
    for (std::size_t i = 0; i < ops_.size(); ++i) {
        std::shared_ptr<Op> released = std::move(ops_[i]);
    }
    ops_.clear();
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
        if (op) op->forward();
    }
}

void run_backward(const std::vector<std::shared_ptr<Op>>& ops) {
    for (std::size_t i = ops.size(); i-- > 0;) {
        if (i >= ops.size()) break;  // the log was cleared by an op
        std::shared_ptr<Op> op = ops[i];
        if (op) op->backward();
    }
}

}  // namespace zorvane::autograd
