/*
 * Walks the rows once, adding each row's share of half the mean squared error to the loss and,
 * when the predictions track gradients, writing that row's gradient; the unweighted call takes the
 * same path with null weights.
 */
#include "core/objectives/squared_error_loss.h"

#include <algorithm>

namespace zorvane::core {

float SquaredErrorLoss::forward(Tensor* predictions, Tensor* targets) {
    return forward_weighted(predictions, targets, nullptr);
}

float SquaredErrorLoss::forward_weighted(Tensor* predictions, Tensor* targets,
                                         const Matrix* weights) {
    require_matching_targets(*predictions, *targets, "SquaredErrorLoss");
    const Matrix& P = predictions->data;
    const Matrix& T = targets->data;
    const RowMean mean(weights, P.rows(), "SquaredErrorLoss");
    const bool seed_gradient = predictions->requires_grad;
    if (seed_gradient) resize_matrix(predictions->grad, T.rows(), T.cols());
    // The floor of 1 makes zero columns give a loss of 0 instead of infinity times 0, which is
    // NaN.
    const float half_over_columns = 0.5f / static_cast<float>(std::max<Index>(P.cols(), 1));
    float loss = 0.0f;
    for (Index i = 0; i < P.rows(); ++i) {
        const float* p = P.row(i).data();
        const float* t = T.row(i).data();
        const float s = mean(i);
        float sum = 0.0f;
        for (Index j = 0; j < P.cols(); ++j) sum += (p[j] - t[j]) * (p[j] - t[j]);
        loss += (s * half_over_columns) * sum;
        if (seed_gradient) {
            float* g = predictions->grad.row(i).data();
            // Not divided by the columns: for a share of 0.5 and differences 1 and 3, the loss
            // gains 0.5 * 0.25 * 10 = 1.25 and the gradients are 0.5 and 1.5.
            for (Index j = 0; j < P.cols(); ++j) g[j] = (p[j] - t[j]) * s;
        }
    }
    return loss;
}

}  // namespace zorvane::core
