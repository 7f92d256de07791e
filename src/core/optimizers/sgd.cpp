#include "core/optimizers/sgd.h"

namespace zorvane::core {

void SGD::step() {
    require_gradients_match(params_, "SGD");
    const float lr = learning_rate_;
    for (Tensor* p : params_) {
        if (!p->requires_grad) continue;
        float* __restrict d = p->data.data();
        const float* __restrict g = p->grad.data();
        const Index n = p->data.size();
        for (Index k = 0; k < n; ++k) d[k] = d[k] - lr * g[k];
    }
}

}  // namespace zorvane::core
