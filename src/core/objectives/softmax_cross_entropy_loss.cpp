#include "core/objectives/softmax_cross_entropy_loss.h"

#include <cmath>
#include <stdexcept>

namespace zorvane::core {

float SoftmaxCrossEntropyLoss::forward(Tensor* predictions, Tensor* targets) {
    require_matching_targets(*predictions, *targets, "SoftmaxCrossEntropyLoss");
    const Matrix& P = predictions->data;  // (R, C) logits
    const Matrix& T = targets->data;      // (R, C) target probabilities
    if (P.rows() > 0 && P.cols() == 0) {
        throw std::runtime_error(
            "SoftmaxCrossEntropyLoss: predictions need at least one column (one per class), "
            "got shape " +
            shape_text(P) + ".");
    }
    const float B = static_cast<float>(static_cast<int>(P.rows()));
    const bool seed_gradient = predictions->requires_grad;

    Matrix& G = predictions->grad;  // shifted logits, then the gradient
    resize_matrix(G, P.rows(), P.cols());
    G = P;

    // Each row is finished before the next starts; the loss terms still accumulate
    // one at a time in row-major order, and no per-row buffers are needed.
    float S = 0.0f;
    for (Index i = 0; i < G.rows(); ++i) {
        auto row = G.row(i);
        row.array() -= row.maxCoeff();  // every row now peaks at 0: exp cannot overflow
        const float s = row.array().exp().sum();
        const float l = std::log(s);
        const float* z = row.data();
        const float* t = T.row(i).data();
        for (Index j = 0; j < G.cols(); ++j) S += (z[j] - l) * t[j];
        if (seed_gradient) {
            float* g = row.data();
            for (Index j = 0; j < G.cols(); ++j) g[j] = std::exp(g[j]) / s;
        }
    }
    const float loss = (-S) / B;
    if (seed_gradient) {
        G -= T;
        G /= B;
    }
    return loss;
}

float SoftmaxCrossEntropyLoss::forward_weighted(Tensor* predictions, Tensor* targets,
                                                const Matrix* weights) {
    if (weights == nullptr) return forward(predictions, targets);
    require_matching_targets(*predictions, *targets, "SoftmaxCrossEntropyLoss");
    const Matrix& P = predictions->data;
    const Matrix& T = targets->data;
    if (P.rows() > 0 && P.cols() == 0) {
        throw std::runtime_error(
            "SoftmaxCrossEntropyLoss: predictions need at least one column (one per class), "
            "got shape " +
            shape_text(P) + ".");
    }
    const RowMean mean(weights, P.rows(), "SoftmaxCrossEntropyLoss");
    const bool seed_gradient = predictions->requires_grad;
    Matrix& G = predictions->grad;
    resize_matrix(G, P.rows(), P.cols());
    G = P;
    float loss = 0.0f;
    for (Index i = 0; i < G.rows(); ++i) {
        auto row = G.row(i);
        row.array() -= row.maxCoeff();
        const float s = row.array().exp().sum();
        const float l = std::log(s);
        const float* t = T.row(i).data();
        float* g = row.data();
        float S = 0.0f;
        for (Index j = 0; j < G.cols(); ++j) S += (g[j] - l) * t[j];
        const float w = mean(i);
        loss += -S * w;
        if (seed_gradient) {
            for (Index j = 0; j < G.cols(); ++j) g[j] = (std::exp(g[j]) / s - t[j]) * w;
        }
    }
    return loss;
}

}  // namespace zorvane::core
