/*
 * Subtracts the scaled gradient from each parameter element, after checking every tracked
 * gradient's shape, so a mismatch throws before any value changes.
 */
#include "core/optimizers/sgd.h"

namespace zorvane::core {

void SGD::step() {
    require_gradients_match(params_, "SGD");
    const float lr = learning_rate_;
    update_stepped([&, lr](std::size_t i, Index first, Index last) {
        float* __restrict d = params_[i]->data.data();
        const float* __restrict g = params_[i]->grad.data();
        for (Index k = first; k < last; ++k) d[k] = d[k] - lr * g[k];
    });
}

}  // namespace zorvane::core
