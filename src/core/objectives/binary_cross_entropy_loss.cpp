#include "core/objectives/binary_cross_entropy_loss.h"

#include <cmath>

namespace zorvane::core {

namespace {

constexpr const char* kName = "BinaryCrossEntropyLoss";

}  // namespace

BinaryCrossEntropyLoss::BinaryCrossEntropyLoss(
    const std::optional<std::vector<double>>& pos_weight) {
    if (pos_weight) pos_weight_ = column_weights(*pos_weight, kName, "pos_weight", false);
}

float BinaryCrossEntropyLoss::forward(Tensor* predictions, Tensor* targets) {
    return forward_weighted(predictions, targets, nullptr);
}

float BinaryCrossEntropyLoss::forward_weighted(Tensor* predictions, Tensor* targets,
                                               const Matrix* weights) {
    if (!pos_weight_.empty()) return forward_positive_weighted(predictions, targets, weights);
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

// A column's cost is (1 - t) softplus(z) + p t softplus(-z), its gradient
// (1 - t) sigmoid(z) - p t sigmoid(-z): sums of non-negative terms, so that
// confident predictions lose no digits to cancellation. p = 1 gives the plain loss.
float BinaryCrossEntropyLoss::forward_positive_weighted(Tensor* predictions, Tensor* targets,
                                                        const Matrix* weights) const {
    require_matching_targets(*predictions, *targets, kName);
    const Matrix& Z = predictions->data;
    const Matrix& T = targets->data;
    require_column_weight_count(pos_weight_, Z, kName, "pos_weight");
    const RowMean mean(weights, Z.rows(), kName);
    const bool seed_gradient = predictions->requires_grad;
    if (seed_gradient) resize_matrix(predictions->grad, Z.rows(), Z.cols());
    const float* pw = pos_weight_.data();
    double loss = 0.0;
    for (Index i = 0; i < Z.rows(); ++i) {
        const float* z = Z.row(i).data();
        const float* t = T.row(i).data();
        const float s = mean(i);
        float* g = seed_gradient ? predictions->grad.row(i).data() : nullptr;
        float row = 0.0f;
        for (Index j = 0; j < Z.cols(); ++j) {
            // Both softplus terms and both sigmoids from one exponential that
            // never sees a positive argument.
            const float e = std::exp(-std::fabs(z[j]));
            const float log_term = std::log1p(e);
            const float negative = 1.0f - t[j];
            const float positive = pw[j] * t[j];
            row += negative * (std::fmax(z[j], 0.0f) + log_term) +
                   positive * (std::fmax(-z[j], 0.0f) + log_term);
            if (g != nullptr) {
                const float near = 1.0f / (1.0f + e);  // sigmoid(|z|)
                const float far = e / (1.0f + e);      // sigmoid(-|z|)
                const bool up = z[j] >= 0.0f;
                g[j] = (negative * (up ? near : far) - positive * (up ? far : near)) * s;
            }
        }
        loss += static_cast<double>(s) * row;
    }
    return static_cast<float>(loss);
}

}  // namespace zorvane::core
