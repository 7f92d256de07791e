/*
 * Computes the halved Poisson deviance from log-rates and, when predictions track gradients,
 * overwrites their gradient row by row. The unweighted call passes null weights into the same
 * loop.
 */
#include "core/objectives/poisson_loss.h"

#include <cmath>

namespace zorvane::core {

float PoissonLoss::forward(Tensor* predictions, Tensor* targets) {
    return forward_weighted(predictions, targets, nullptr);
}

float PoissonLoss::forward_weighted(Tensor* predictions, Tensor* targets, const Matrix* weights) {
    require_matching_targets(*predictions, *targets, "PoissonLoss");
    const Matrix& Z = predictions->data;  // (R, C) log-rates
    const Matrix& T = targets->data;      // (R, C) counts (non-negative)
    const RowMean mean(weights, Z.rows(), "PoissonLoss");
    const bool seed_gradient = predictions->requires_grad;
    if (seed_gradient) resize_matrix(predictions->grad, Z.rows(), Z.cols());
    float loss = 0.0f;
    for (Index i = 0; i < Z.rows(); ++i) {
        const float* z = Z.row(i).data();
        const float* t = T.row(i).data();
        const float s = mean(i);
        float row = 0.0f;
        for (Index j = 0; j < Z.cols(); ++j) {
            // A zero count takes the limit of t log t, which is 0; evaluating 0 * log(0) would
            // yield NaN.
            const float t_log_t = t[j] > 0.0f ? t[j] * std::log(t[j]) : 0.0f;
            // The term vanishes when exp(z) equals t. For z = 0, t = 2 it is 1 - 0 + 1.386 - 2,
            // about 0.386.
            row += std::exp(z[j]) - t[j] * z[j] + t_log_t - t[j];
        }
        loss += s * row;
        if (seed_gradient) {
            float* g = predictions->grad.row(i).data();
            for (Index j = 0; j < Z.cols(); ++j) g[j] = (std::exp(z[j]) - t[j]) * s;
        }
    }
    return loss;
}

}  // namespace zorvane::core
