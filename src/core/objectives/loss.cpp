#include "core/objectives/loss.h"

#include <stdexcept>
#include <string>

namespace zorvane::core {

void require_matching_targets(const Tensor& predictions, const Tensor& targets,
                              const char* loss_name) {
    if (same_shape(predictions.data, targets.data)) return;
    throw std::runtime_error(std::string(loss_name) + ": predictions have shape " +
                             shape_text(predictions.data) + " but targets have shape " +
                             shape_text(targets.data) + ".");
}

}  // namespace zorvane::core
