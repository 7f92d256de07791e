/*
 * Remembers from the trace which tape tensors the opaque ops compute and with how many rows, then,
 * after a failed replay, compares their present shapes with the batch. The constructor builds the
 * list, explain() searches it in op order and rethrow() puts the result before the failure's
 * message. The list holds raw pointers, so the ops and tensors must still be alive when explain()
 * runs.
 */
#include "core/lowering/unresized_outputs.h"

#include <stdexcept>
#include <unordered_set>

namespace zorvane::core {

namespace {

std::string class_of(const Op& op) {
    static const std::string prefix = "python:";
    std::string name = op.name();
    // "python:Scale" becomes "Scale"; a name without the prefix stays whole.
    if (name.compare(0, prefix.size(), prefix) == 0) name.erase(0, prefix.size());
    return name;
}

}  // namespace

UnresizedOutputs::UnresizedOutputs(const std::vector<std::shared_ptr<Op>>& ops, const Tensor* input,
                                   const autograd::TensorOwner* tape_tensors, Index traced_rows)
    : traced_rows_(traced_rows) {
    std::unordered_set<const Tensor*> accounted{input};
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const Op* op = ops[i].get();
        if (op == nullptr) continue;
        const autograd::OpDescription d = op->describe();
        if (d.kind != autograd::OpKind::opaque) {
            accounted.insert({d.input, d.parameter, d.output});
            continue;
        }
        for (const Tensor* t : op->held_tensors()) {
            // The first op to hold a tensor nothing computed before is the one that
            // computes it; the later ones read it.
            if (t == nullptr || !accounted.insert(t).second || t->owner != tape_tensors) continue;
            // The row count is stored now because a replay may resize the tensor.
            computed_.push_back({i, op, t, t->data.rows()});
        }
    }
}

std::string UnresizedOutputs::explain(Index batch_rows) const {
    if (batch_rows == traced_rows_) return {};
    for (const Computed& c : computed_) {
        const Tensor& t = *c.tensor;
        std::string left;
        // Only tensors that had the traced row count are expected to follow the batch. Traced on
        // 32 rows and run on 20, an output still at 32 is named, while one traced with 1 row is
        // not held to 20.
        if (c.traced_rows == traced_rows_ && t.data.rows() != batch_rows) {
            left = "its output with shape " + shape_text(t.data);
        } else if (t.requires_grad && !same_shape(t.grad, t.data)) {
            left = "its output's gradient with shape " + shape_text(t.grad) +
                   " where its data has shape " + shape_text(t.data) + ",";
        } else {
            continue;
        }
        return "The Python-defined op " + class_of(*c.op) + " (op " + std::to_string(c.op_index) +
               " of the trace) left " + left + " on a batch of " + std::to_string(batch_rows) +
               " rows (traced on " + std::to_string(traced_rows_) +
               "): on a batch of another row count an op resizes its outputs itself, their .data "
               "and, when they require a gradient, their .grad. What then failed: ";
    }
    return {};
}

void UnresizedOutputs::rethrow(const std::runtime_error& failure, Index batch_rows) const {
    const std::string culprit = explain(batch_rows);
    // A bare throw keeps the exception's dynamic type but needs an exception being handled;
    // without one it terminates the program.
    if (culprit.empty()) throw;
    throw std::runtime_error(culprit + failure.what());
}

}  // namespace zorvane::core
