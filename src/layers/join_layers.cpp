/*
 * Joins two tensors into one: each two-input forward checks the operand shapes, allocates the
 * result on the tape and runs a single op that fills it.
 */
#include "layers/join_layers.h"

#include <stdexcept>
#include <string>

#include "autograd/ops/join_ops.h"

namespace zorvane::layers {

namespace {

[[noreturn]] void refuse_one_input(const char* layer) {
    throw std::runtime_error(std::string(layer) +
                             " joins two values: call it with two inputs, as layer(tape, a, b).");
}

}  // namespace

Tensor* AddLayer::forward(Tape*, Tensor*) { refuse_one_input("AddLayer"); }

Tensor* AddLayer::forward(Tape* tape, Tensor* a, Tensor* b) {
    // Checked before the allocation, because the output takes its shape from a alone.
    autograd::ops::require_addable(a->data, b->data, "AddLayer");
    const bool track = tape->record_ops() && (a->requires_grad || b->requires_grad);
    Tensor* out = tape->alloc_tensor(a->data.rows(), a->data.cols(), track);
    // Naming both operands lets a recorded op hold on to their owners when these are not this
    // tape.
    core::run_op<autograd::ops::AddOp>(*tape, {a, b}, a, b, out);
    return out;
}

Tensor* ConcatLayer::forward(Tape*, Tensor*) { refuse_one_input("ConcatLayer"); }

Tensor* ConcatLayer::forward(Tape* tape, Tensor* a, Tensor* b) {
    autograd::ops::require_concatenable(a->data, b->data, "ConcatLayer");
    const bool track = tape->record_ops() && (a->requires_grad || b->requires_grad);
    // Rows come from a and the widths add up: (8, 3) and (8, 2) give (8, 5).
    Tensor* out = tape->alloc_tensor(a->data.rows(), a->data.cols() + b->data.cols(), track);
    core::run_op<autograd::ops::ConcatOp>(*tape, {a, b}, a, b, out);
    return out;
}

}  // namespace zorvane::layers
