/*
 * Holds the defaults that a layer may override and the step that runs an op, then records it.
 */
#include "layers/layer.h"

#include <utility>

namespace zorvane::core {

std::vector<Tensor*> Layer::parameters() { return {}; }

std::vector<Tensor*> Layer::state() { return {}; }

void Layer::visit_parameters(ParameterVisitor& visitor) {
    for (Tensor* t : parameters()) visitor.visit(t);
}

void run_and_record(Tape& tape, std::shared_ptr<autograd::Op> op,
                    std::initializer_list<const Tensor*> operands) {
    // Set before the run, since forward may depend on the mode.
    op->set_training(tape.training());
    op->forward();
    if (!tape.record_ops()) return;
    for (const Tensor* t : operands) {
        // An op stored on a tape must not own that tape too, or neither would be freed.
        const autograd::TensorOwner* owner = t->owner;
        if (owner != nullptr && owner != &tape) op->keep_alive(owner->share_ownership());
    }
    tape.record_op(std::move(op));
}

}  // namespace zorvane::core
