/*
 * Supplies the default choice of penalised tensors, which apply() hands on to apply_to_batch().
 */
#include "core/objectives/regularizer.h"

#include "core/optimizers/optimizer.h"

namespace zorvane::core {

std::vector<std::size_t> Regularizer::penalised_positions(
    const std::vector<Tensor*>& parameters) const {
    return first_positions(parameters);
}

}  // namespace zorvane::core
