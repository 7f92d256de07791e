#include "core/objectives/softmax_cross_entropy_loss.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "kernels/matrix.h"

namespace zorvane::core {

namespace {

// Targets of one column beside several class scores are, nearly always, class
// indices: say how to turn them into the rows of probabilities this loss takes.
void require_target_rows(const Tensor& predictions, const Tensor& targets) {
    const Matrix& P = predictions.data;
    const Matrix& T = targets.data;
    if (P.cols() > 1 && T.cols() == 1 && T.rows() == P.rows()) {
        const std::string classes = std::to_string(P.cols());
        throw std::runtime_error(
            "SoftmaxCrossEntropyLoss: predictions have shape " + shape_text(P) +
            " but targets have shape " + shape_text(T) +
            ". The loss takes a row of class probabilities per sample, not a class index: "
            "one-hot encode the targets, for example np.eye(" +
            classes + ", dtype=np.float32)[labels] for integer labels in [0, " + classes + ").");
    }
    require_matching_targets(predictions, targets, "SoftmaxCrossEntropyLoss");
}

void require_class_columns(const Matrix& P) {
    if (P.rows() > 0 && P.cols() == 0) {
        throw std::runtime_error(
            "SoftmaxCrossEntropyLoss: predictions need at least one column (one per class), "
            "got shape " +
            shape_text(P) + ".");
    }
}

// Each row's maximum repeated across the row (peaks), then G = P - peaks, the
// shifted logits: every row peaks at 0. The whole-matrix passes keep short rows
// (a few classes) vectorised; element for element the arithmetic is unchanged.
void shift_rows(const Matrix& P, Matrix& G, Matrix& peaks) {
    resize_matrix(G, P.rows(), P.cols());
    resize_matrix(peaks, P.rows(), P.cols());
    for (Index i = 0; i < P.rows(); ++i) peaks.row(i).setConstant(P.row(i).maxCoeff());
    G.array() = P.array() - peaks.array();
}

// G = exp(P - rowmax(P)), vectorised over the whole batch: row by row, a short
// row falls back to the scalar libm call, and a small network's step then spends
// more on them than on its products. Nothing overflows and each row's sum is at
// least 1 (its maximum gives exp(0)).
void exponentiate_shifted_rows(const Matrix& P, Matrix& G, Matrix& peaks) {
    shift_rows(P, G, peaks);
    G.array() = G.array().exp();
}

// One row's sum of (z_j - log s) * t_j, z being the shifted logits.
float log_softmax_dot(const float* p, float max, float log_sum, const float* t, Index cols) {
    float S = 0.0f;
    for (Index j = 0; j < cols; ++j) S += ((p[j] - max) - log_sum) * t[j];
    return S;
}

// Working rows of the calling thread: one loss object may serve graphs that run
// at the same time on several threads.
struct RowScratch {
    Matrix peaks;   // each row's maximum, then its sum of exponentials
    Matrix scales;  // each row's weight (weighted loss only)
};

RowScratch& row_scratch() {
    thread_local RowScratch scratch;
    return scratch;
}

}  // namespace

float SoftmaxCrossEntropyLoss::forward(Tensor* predictions, Tensor* targets) {
    require_target_rows(*predictions, *targets);
    const Matrix& P = predictions->data;  // (R, C) logits
    const Matrix& T = targets->data;      // (R, C) target probabilities
    require_class_columns(P);
    const float B = static_cast<float>(static_cast<int>(P.rows()));
    const bool seed_gradient = predictions->requires_grad;

    Matrix& G = predictions->grad;  // the exponentials, then the gradient
    Matrix& peaks = row_scratch().peaks;
    exponentiate_shifted_rows(P, G, peaks);

    // The loss terms accumulate one at a time in row-major order.
    float S = 0.0f;
    for (Index i = 0; i < G.rows(); ++i) {
        const float s = G.row(i).sum();
        const float l = std::log(s);
        const float max = peaks(i, 0);
        const float* p = P.row(i).data();
        const float* t = T.row(i).data();
        for (Index j = 0; j < G.cols(); ++j) S += ((p[j] - max) - l) * t[j];
        peaks.row(i).setConstant(s);
    }
    if (seed_gradient) {
        float* g = G.data();
        const float* sums = peaks.data();
        const float* t = T.data();
        const Index n = G.size();
        for (Index k = 0; k < n; ++k) g[k] = (g[k] / sums[k] - t[k]) / B;
    } else {
        // Without a gradient to seed, the working matrix is left as the shifted logits.
        shift_rows(P, G, peaks);
    }
    return (-S) / B;
}

float SoftmaxCrossEntropyLoss::forward_weighted(Tensor* predictions, Tensor* targets,
                                                const Matrix* weights) {
    if (weights == nullptr) return forward(predictions, targets);
    require_target_rows(*predictions, *targets);
    const Matrix& P = predictions->data;
    const Matrix& T = targets->data;
    require_class_columns(P);
    const RowMean mean(weights, P.rows(), "SoftmaxCrossEntropyLoss");
    const bool seed_gradient = predictions->requires_grad;
    Matrix& G = predictions->grad;
    RowScratch& scratch = row_scratch();
    exponentiate_shifted_rows(P, G, scratch.peaks);
    resize_matrix(scratch.scales, P.rows(), P.cols());
    float loss = 0.0f;
    for (Index i = 0; i < G.rows(); ++i) {
        const float s = G.row(i).sum();
        const float S = log_softmax_dot(P.row(i).data(), scratch.peaks(i, 0), std::log(s),
                                        T.row(i).data(), G.cols());
        const float w = mean(i);
        loss += -S * w;
        scratch.peaks.row(i).setConstant(s);
        scratch.scales.row(i).setConstant(w);
    }
    if (seed_gradient) {
        float* g = G.data();
        const float* sums = scratch.peaks.data();
        const float* w = scratch.scales.data();
        const float* t = T.data();
        const Index n = G.size();
        for (Index k = 0; k < n; ++k) g[k] = (g[k] / sums[k] - t[k]) * w[k];
    } else {
        shift_rows(P, G, scratch.peaks);
    }
    return loss;
}

}  // namespace zorvane::core
