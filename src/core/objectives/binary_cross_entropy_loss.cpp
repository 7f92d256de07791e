#include "core/objectives/binary_cross_entropy_loss.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "kernels/cross_entropy.h"

namespace zorvane::core {

namespace {

constexpr const char* kName = "BinaryCrossEntropyLoss";

// Working arrays of the calling thread (one loss object may serve graphs that run
// at the same time on several threads): each value's loss term before the rows
// sum them, and each value's positive weight.
struct Scratch {
    std::vector<float> terms;
    std::vector<float> positive;
};

Scratch& scratch() {
    thread_local Scratch work;
    return work;
}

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
    const Index rows = Z.rows(), cols = Z.cols();
    float* g = nullptr;
    if (predictions->requires_grad) {
        resize_matrix(predictions->grad, rows, cols);
        g = predictions->grad.data();
    }
    // Without sample weights every row's gradient has the same factor, applied in
    // the vector pass; with them, each row's afterwards (times 1 first, exactly).
    const float factor = weights == nullptr ? mean(0) : 1.0f;
    std::vector<float>& terms = scratch().terms;
    terms.resize(static_cast<std::size_t>(rows * cols));
    kernels::logistic_loss_terms(Z.data(), T.data(), terms.data(), g, factor, rows * cols);
    // Each row's columns in order, then the rows in order.
    float loss = 0.0f;
    for (Index i = 0; i < rows; ++i) {
        const float* l = terms.data() + i * cols;
        const float s = mean(i);
        float row = 0.0f;
        for (Index j = 0; j < cols; ++j) row += l[j];
        loss += s * row;
        if (g != nullptr && weights != nullptr) {
            float* gi = g + i * cols;
            for (Index j = 0; j < cols; ++j) gi[j] = gi[j] * s;
        }
    }
    return loss;
}

// A column's cost is (1 - t) softplus(z) + p t softplus(-z), its gradient
// (1 - t) sigmoid(z) - p t sigmoid(-z): sums of non-negative terms, so that
// confident predictions lose no digits to cancellation.
float BinaryCrossEntropyLoss::forward_positive_weighted(Tensor* predictions, Tensor* targets,
                                                        const Matrix* weights) const {
    require_matching_targets(*predictions, *targets, kName);
    const Matrix& Z = predictions->data;
    const Matrix& T = targets->data;
    require_column_weight_count(pos_weight_, Z, kName, "pos_weight");
    const RowMean mean(weights, Z.rows(), kName);
    const Index rows = Z.rows(), cols = Z.cols();
    float* g = nullptr;
    if (predictions->requires_grad) {
        resize_matrix(predictions->grad, rows, cols);
        g = predictions->grad.data();
    }
    Scratch& work = scratch();
    const auto size = static_cast<std::size_t>(rows * cols);
    work.terms.resize(size);
    work.positive.resize(size);
    for (Index i = 0; i < rows; ++i) {
        std::copy(pos_weight_.begin(), pos_weight_.end(), work.positive.begin() + i * cols);
    }
    const float factor = weights == nullptr ? mean(0) : 1.0f;
    kernels::weighted_logistic_loss_terms(Z.data(), T.data(), work.positive.data(),
                                          work.terms.data(), g, factor, rows * cols);
    double loss = 0.0;
    for (Index i = 0; i < rows; ++i) {
        const float* l = work.terms.data() + i * cols;
        const float s = mean(i);
        float row = 0.0f;
        for (Index j = 0; j < cols; ++j) row += l[j];
        loss += static_cast<double>(s) * row;
        if (g != nullptr && weights != nullptr) {
            float* gi = g + i * cols;
            for (Index j = 0; j < cols; ++j) gi[j] = gi[j] * s;
        }
    }
    return static_cast<float>(loss);
}

}  // namespace zorvane::core
