#include "core/objectives/softmax_cross_entropy_loss.h"

#include <cmath>
#include <stdexcept>

#include "autograd/matrix.h"

namespace zorvane::core {

namespace {

void require_class_columns(const Matrix& P) {
    if (P.rows() > 0 && P.cols() == 0) {
        throw std::runtime_error(
            "SoftmaxCrossEntropyLoss: predictions need at least one column (one per class), "
            "got shape " +
            shape_text(P) + ".");
    }
}

// G = P - rowmax(P), the shifted logits: every row peaks at 0.
void shift_rows(const Matrix& P, Matrix& G) {
    resize_matrix(G, P.rows(), P.cols());
    for (Index i = 0; i < P.rows(); ++i) G.row(i) = P.row(i).array() - P.row(i).maxCoeff();
}

// G = exp(P - rowmax(P)). The exponentials run vectorised over the whole batch:
// row by row, a short row falls back to the scalar libm call, and a small
// network's step then spends more on them than on its products. Nothing
// overflows and each row's sum is at least 1 (its maximum gives exp(0)).
void exponentiate_shifted_rows(const Matrix& P, Matrix& G) {
    shift_rows(P, G);
    G.array() = G.array().exp();
}

// One row's sum of (z_j - log s) * t_j, z being the shifted logits.
float log_softmax_dot(const float* p, float max, float log_sum, const float* t, Index cols) {
    float S = 0.0f;
    for (Index j = 0; j < cols; ++j) S += ((p[j] - max) - log_sum) * t[j];
    return S;
}

}  // namespace

float SoftmaxCrossEntropyLoss::forward(Tensor* predictions, Tensor* targets) {
    require_matching_targets(*predictions, *targets, "SoftmaxCrossEntropyLoss");
    const Matrix& P = predictions->data;  // (R, C) logits
    const Matrix& T = targets->data;      // (R, C) target probabilities
    require_class_columns(P);
    const float B = static_cast<float>(static_cast<int>(P.rows()));
    const bool seed_gradient = predictions->requires_grad;

    Matrix& G = predictions->grad;  // the exponentials, then the gradient
    exponentiate_shifted_rows(P, G);

    // The loss terms accumulate one at a time in row-major order.
    float S = 0.0f;
    for (Index i = 0; i < G.rows(); ++i) {
        float* g = G.row(i).data();
        const float s = G.row(i).sum();
        const float l = std::log(s);
        const float* p = P.row(i).data();
        const float* t = T.row(i).data();
        const float max = P.row(i).maxCoeff();
        for (Index j = 0; j < G.cols(); ++j) S += ((p[j] - max) - l) * t[j];
        if (seed_gradient) {
            for (Index j = 0; j < G.cols(); ++j) g[j] = (g[j] / s - t[j]) / B;
        }
    }
    // Without a gradient to seed, the working matrix is left as the shifted logits.
    if (!seed_gradient) shift_rows(P, G);
    return (-S) / B;
}

float SoftmaxCrossEntropyLoss::forward_weighted(Tensor* predictions, Tensor* targets,
                                                const Matrix* weights) {
    if (weights == nullptr) return forward(predictions, targets);
    require_matching_targets(*predictions, *targets, "SoftmaxCrossEntropyLoss");
    const Matrix& P = predictions->data;
    const Matrix& T = targets->data;
    require_class_columns(P);
    const RowMean mean(weights, P.rows(), "SoftmaxCrossEntropyLoss");
    const bool seed_gradient = predictions->requires_grad;
    Matrix& G = predictions->grad;
    exponentiate_shifted_rows(P, G);
    float loss = 0.0f;
    for (Index i = 0; i < G.rows(); ++i) {
        float* g = G.row(i).data();
        const float s = G.row(i).sum();
        const float l = std::log(s);
        const float* t = T.row(i).data();
        const float S = log_softmax_dot(P.row(i).data(), P.row(i).maxCoeff(), l, t, G.cols());
        const float w = mean(i);
        loss += -S * w;
        if (seed_gradient) {
            for (Index j = 0; j < G.cols(); ++j) g[j] = (g[j] / s - t[j]) * w;
        }
    }
    if (!seed_gradient) shift_rows(P, G);
    return loss;
}

}  // namespace zorvane::core
