/*
 * Computes squared error summed over columns and averaged over rows, seeding the gradient when
 * predictions track one. The unweighted path works on the whole matrices at once; the weighted
 * path goes row by row because each row has its own factor.
 */
#include "core/objectives/mse_loss.h"

#include <stdexcept>
#include <string>

namespace zorvane::core {

float MSELoss::forward(Tensor* predictions, Tensor* targets) {
    require_matching_targets(*predictions, *targets, "MSELoss");
    const Matrix& P = predictions->data;  // (R, C)
    const Matrix& T = targets->data;      // (R, C)
    const float N = static_cast<float>(P.rows());
    if (predictions->requires_grad) {
        Matrix& G = predictions->grad;
        resize_matrix(G, T.rows(), T.cols());
        const float* p = P.data();
        const float* t = T.data();
        float* g = G.data();
        const Index n = T.size();
        // The divisor is the row count, not the element count, matching the loss. With p = 3, t =
        // 1 and 4 rows, g = 2 * 2 / 4 = 1.
        for (Index k = 0; k < n; ++k) g[k] = ((p[k] - t[k]) * 2.0f) / N;
    }
    const float S = T.size() == 0 ? 0.0f : (P - T).array().square().sum();
    return S / N;
}

float MSELoss::forward_weighted(Tensor* predictions, Tensor* targets, const Matrix* weights) {
    if (weights == nullptr) return forward(predictions, targets);
    require_matching_targets(*predictions, *targets, "MSELoss");
    const Matrix& P = predictions->data;
    const Matrix& T = targets->data;
    const RowMean mean(weights, P.rows(), "MSELoss");
    const bool seed_gradient = predictions->requires_grad;
    if (seed_gradient) resize_matrix(predictions->grad, T.rows(), T.cols());
    float loss = 0.0f;
    for (Index i = 0; i < P.rows(); ++i) {
        // This factor must scale both the row's loss and its gradient, or the two would disagree.
        // Weights 1 and 3 give 0.25 and 0.75.
        const float s = mean(i);
        const float* p = P.row(i).data();
        const float* t = T.row(i).data();
        float sum = 0.0f;
        for (Index j = 0; j < P.cols(); ++j) sum += (p[j] - t[j]) * (p[j] - t[j]);
        loss += s * sum;
        if (seed_gradient) {
            float* g = predictions->grad.row(i).data();
            for (Index j = 0; j < P.cols(); ++j) g[j] = (p[j] - t[j]) * 2.0f * s;
        }
    }
    return loss;
}

}  // namespace zorvane::core
