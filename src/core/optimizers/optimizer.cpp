#include "core/optimizers/optimizer.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace zorvane::core {

void require_gradients_match(const std::vector<Tensor*>& parameters, const char* context) {
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        const Tensor& p = *parameters[i];
        if (!p.requires_grad || same_shape(p.grad, p.data)) continue;
        throw std::runtime_error(std::string(context) + ": parameter " + std::to_string(i) +
                                 " has a gradient of shape " + shape_text(p.grad) +
                                 " but data of shape " + shape_text(p.data) + ".");
    }
}

void Optimizer::set_parameters(const std::vector<Tensor*>& parameters,
                               std::shared_ptr<const void> owner) {
    params_ = parameters;
    params_owner_ = std::move(owner);
}

}  // namespace zorvane::core
