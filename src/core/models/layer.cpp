/*
 * Gives layers an empty default parameter list and runs each new op before recording it.
 */
#include "core/models/layer.h"

#include <utility>

namespace zorvane::core {

std::vector<Tensor*> Layer::parameters() { return {}; }

void run_and_record(Tape& tape, std::shared_ptr<autograd::Op> op) {
    op->forward();
    if (tape.record_ops()) tape.record_op(std::move(op));
}

}  // namespace zorvane::core
