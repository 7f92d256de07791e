/*
 * Adds l2 times each value to the gradient of the tracked tensors at the given positions, and sums
 * the penalty in the same pass.
 */
#include "core/objectives/l2_regularizer.h"

#include "core/optimizers/optimizer.h"

namespace zorvane::core {

float L2Regularizer::apply_to_batch(const std::vector<Tensor*>& parameters,
                                    const std::vector<std::size_t>& positions, float batch_weight) {
    (void)batch_weight;
    require_gradients_match(parameters, "L2Regularizer");
    const float half_l2 = l2_ * 0.5f;
    float total = 0.0f;
    for (const std::size_t position : positions) {
        Tensor* p = parameters[position];
        if (!p->requires_grad) continue;
        const float* d = p->data.data();
        float* g = p->grad.data();
        const Index n = p->data.size();
        float sum = 0.0f;
        for (Index k = 0; k < n; ++k) {
            // Adds to the gradient already there: l2 = 0.1, value 2 and gradient 1 give 1.2, and a
            // penalty of 0.05 * 4 = 0.2.
            g[k] = d[k] * l2_ + g[k];
            sum = d[k] * d[k] + sum;
        }
        total = total + half_l2 * sum;
    }
    return total;
}

}  // namespace zorvane::core
