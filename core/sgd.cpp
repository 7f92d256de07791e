/*
 * Checks gradients before any write, then steps each tracked parameter against its gradient in
 * place.
 */
#include "core/sgd.h"

#include "core/regularizer.h"

namespace zorvane::core {

void SGD::step() {
    require_gradients_match(params, "SGD");
    const float lr = learning_rate;
    for (Tensor* p : params) {
        if (!p->requires_grad) continue;
        // __restrict promises that data and gradient do not overlap.
        float* __restrict d = p->data.data();
        const float* __restrict g = p->grad.data();
        const Index n = p->data.size();
        for (Index k = 0; k < n; ++k) d[k] = d[k] - lr * g[k];
    }
}

}  // namespace zorvane::core
