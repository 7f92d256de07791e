#include "core/objectives/binary_cross_entropy_loss.h"

#include <cmath>

namespace zorvane::core {

float BinaryCrossEntropyLoss::forward(Tensor* predictions, Tensor* targets) {
    return forward_weighted(predictions, targets, nullptr);
}

float BinaryCrossEntropyLoss::forward_weighted(Tensor* predictions, Tensor* targets,
                                               const Matrix* weights) {
    require_matching_targets(*predictions, *targets, "BinaryCrossEntropyLoss");
    const Matrix& Z = predictions->data;  // (R, C) logits
    const Matrix& T = targets->data;      // (R, C) targets in [0, 1]
    const RowMean mean(weights, Z.rows(), "BinaryCrossEntropyLoss");
    const bool seed_gradient = predictions->requires_grad;
    if (seed_gradient) resize_matrix(predictions->grad, Z.rows(), Z.cols());
    float loss = 0.0f;
    for (Index i = 0; i < Z.rows(); ++i) {
        const float* z = Z.row(i).data();
        const float* t = T.row(i).data();
        const float s = mean(i);
        // The gradient's row holds each exponential until the gradient replaces it:
        // the loss and the probability share one exp per value.
        float* g = seed_gradient ? predictions->grad.row(i).data() : nullptr;
        float row = 0.0f;
        for (Index j = 0; j < Z.cols(); ++j) {
            // -t log(sigmoid z) - (1 - t) log(1 - sigmoid z), written so that no
            // exponential sees a positive argument.
            const float e = std::exp(-std::fabs(z[j]));
            if (g != nullptr) g[j] = e;
            row += std::fmax(z[j], 0.0f) - z[j] * t[j] + std::log1p(e);
        }
        loss += s * row;
        if (g != nullptr) {
            for (Index j = 0; j < Z.cols(); ++j) {
                const float e = g[j];
                const float p = z[j] >= 0.0f ? 1.0f / (1.0f + e) : e / (1.0f + e);
                g[j] = (p - t[j]) * s;
            }
        }
    }
    return loss;
}

}  // namespace zorvane::core
