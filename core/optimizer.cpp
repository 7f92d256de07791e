/*
 * Stores the raw parameter pointers together with a shared owner, held until the next binding.
 */
#include "core/optimizer.h"

#include <utility>

namespace zorvane::core {

void Optimizer::set_parameters(const std::vector<Tensor*>& parameters,
                               std::shared_ptr<const void> owner) {
    params = parameters;
    params_owner = std::move(owner);
}

}  // namespace zorvane::core
