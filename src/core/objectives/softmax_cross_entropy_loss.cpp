#include "core/objectives/softmax_cross_entropy_loss.h"

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/cross_entropy.h"
#include "kernels/matrix.h"

namespace zorvane::core {

namespace {

constexpr const char* kName = "SoftmaxCrossEntropyLoss";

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

// G = exp(P - rowmax(P)), over the whole batch as one array: row by row, a short
// row would fall back to the scalar libm call, and a small network's step then
// spends more on them than on its products. Every value takes the same packet
// code, so its bits do not depend on its place in the batch. Nothing overflows
// and each row's sum is at least 1 (its maximum gives exp(0)).
void exponentiate_shifted_rows(const Matrix& P, Matrix& G, Matrix& peaks) {
    shift_rows(P, G, peaks);
    kernels::nonpositive_exponentials(G.data(), G.data(), G.size());
}

// sums(i) = row i's sum of G, in an order its column count fixes, and logs(i) its
// logarithm, in one vector pass for the same reasons as the exponentials.
void log_row_sums(const Matrix& G, Matrix& sums, Matrix& logs) {
    resize_matrix(sums, G.rows(), 1);
    resize_matrix(logs, G.rows(), 1);
    kernels::row_sums(G.data(), G.rows(), G.cols(), sums.data());
    kernels::logarithms(sums.data(), logs.data(), G.rows());
}

// One row's sum of (z_j - log s) * t_j, z being the shifted logits.
float log_softmax_dot(const float* p, float max, float log_sum, const float* t, Index cols) {
    float S = 0.0f;
    for (Index j = 0; j < cols; ++j) S += ((p[j] - max) - log_sum) * t[j];
    return S;
}

// The first column holding the row's maximum (cols when none does: a NaN row).
// Its shifted logit is 0, its exponential exactly 1.
Index top_column(const float* p, float max, Index cols) {
    Index j = 0;
    while (j < cols && p[j] != max) ++j;
    return j;
}

// Working rows of the calling thread: one loss object may serve graphs that run
// at the same time on several threads.
struct RowScratch {
    Matrix peaks;     // each row's maximum, then its sum of exponentials
    Matrix scales;    // each row's weight (weighted loss only)
    Matrix row_sums;  // each row's sum of exponentials
    Matrix row_logs;  // and its logarithm
    Matrix sums;      // smoothed or class-weighted loss, per row: its sum of exponentials,
                      // the total of its weighted, smoothed targets, and both sums
                      // again without the row's top column
};

RowScratch& row_scratch() {
    thread_local RowScratch scratch;
    return scratch;
}

}  // namespace

SoftmaxCrossEntropyLoss::SoftmaxCrossEntropyLoss(
    double label_smoothing, const std::optional<std::vector<double>>& class_weight)
    : label_smoothing_(static_cast<float>(label_smoothing)) {
    // Checked once rounded as well: just below 1 may round to 1.
    if (!(label_smoothing >= 0.0 && label_smoothing_ < 1.0f)) {
        throw std::invalid_argument(std::string(kName) +
                                    ": label_smoothing must be in [0, 1), got " +
                                    number_text(label_smoothing) + ".");
    }
    if (class_weight) class_weight_ = column_weights(*class_weight, kName, "class_weight", true);
}

float SoftmaxCrossEntropyLoss::forward(Tensor* predictions, Tensor* targets) {
    if (!plain()) return forward_general(predictions, targets, nullptr);
    require_target_rows(*predictions, *targets);
    const Matrix& P = predictions->data;  // (R, C) logits
    const Matrix& T = targets->data;      // (R, C) target probabilities
    require_class_columns(P);
    const float B = static_cast<float>(static_cast<int>(P.rows()));
    const bool seed_gradient = predictions->requires_grad;

    Matrix& G = predictions->grad;  // the exponentials, then the gradient
    RowScratch& scratch = row_scratch();
    Matrix& peaks = scratch.peaks;
    exponentiate_shifted_rows(P, G, peaks);
    log_row_sums(G, scratch.row_sums, scratch.row_logs);

    // The loss terms accumulate one at a time in row-major order.
    float S = 0.0f;
    for (Index i = 0; i < G.rows(); ++i) {
        const float s = scratch.row_sums(i, 0);
        const float l = scratch.row_logs(i, 0);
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
    if (!plain()) return forward_general(predictions, targets, weights);
    require_target_rows(*predictions, *targets);
    const Matrix& P = predictions->data;
    const Matrix& T = targets->data;
    require_class_columns(P);
    const RowMean mean(weights, P.rows(), "SoftmaxCrossEntropyLoss");
    const bool seed_gradient = predictions->requires_grad;
    Matrix& G = predictions->grad;
    RowScratch& scratch = row_scratch();
    exponentiate_shifted_rows(P, G, scratch.peaks);
    log_row_sums(G, scratch.row_sums, scratch.row_logs);
    resize_matrix(scratch.scales, P.rows(), P.cols());
    float loss = 0.0f;
    for (Index i = 0; i < G.rows(); ++i) {
        const float s = scratch.row_sums(i, 0);
        const float S = log_softmax_dot(P.row(i).data(), scratch.peaks(i, 0),
                                        scratch.row_logs(i, 0), T.row(i).data(), G.cols());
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

// Row i's terms are c_ij = w_j ((1 - e) t_ij + e / C), its share of the batch
// f_i = r_i / D with r_i its share without class weights (1 / rows, or its sample
// weight over their sum) and D = sum_i r_i sum_j w_j t_ij (1 without class
// weights, up to rounding). Loss: sum_i f_i sum_j c_ij (log s_i - z_ij), z being the
// shifted logits and s_i their row's sum of exponentials; gradient:
// f_i (softmax_ij sum_k c_ik - c_ij), exact whatever the targets' row sums.
// The batch's sums run in double, in row-major order, on the calling thread.
float SoftmaxCrossEntropyLoss::forward_general(Tensor* predictions, Tensor* targets,
                                               const Matrix* weights) const {
    require_target_rows(*predictions, *targets);
    const Matrix& P = predictions->data;
    const Matrix& T = targets->data;
    require_class_columns(P);
    const bool by_class = !class_weight_.empty();
    if (by_class) require_column_weight_count(class_weight_, P, kName, "class_weight");
    const RowMean mean(weights, P.rows(), kName);
    const Index rows = P.rows();
    const Index cols = P.cols();
    const float* w = by_class ? class_weight_.data() : nullptr;

    // The batch's weight first, so that a batch weighing nothing is refused before
    // the gradient is written.
    double total = 0.0;
    for (Index i = 0; i < rows; ++i) {
        double d = 1.0;
        if (by_class) {
            const float* t = T.row(i).data();
            float weighted = 0.0f;
            for (Index j = 0; j < cols; ++j) weighted += w[j] * t[j];
            d = weighted;
        }
        total += static_cast<double>(mean(i)) * d;
    }
    if (by_class && rows > 0 && total == 0.0) {
        throw std::runtime_error(
            std::string(kName) +
            ": the batch's targets weigh 0 in all under class_weight (with the sample weights, "
            "if any), so its weighted mean is undefined. Give every batch a row of a class "
            "with positive weight.");
    }

    const float keep = 1.0f - label_smoothing_;
    const float spread = label_smoothing_ / static_cast<float>(cols);
    const auto term = [&](const float* t, Index j) {
        return (w ? w[j] : 1.0f) * (keep * t[j] + spread);
    };
    const bool seed_gradient = predictions->requires_grad;
    Matrix& G = predictions->grad;
    RowScratch& scratch = row_scratch();
    exponentiate_shifted_rows(P, G, scratch.peaks);
    log_row_sums(G, scratch.row_sums, scratch.row_logs);
    resize_matrix(scratch.sums, rows, 4);
    double loss = 0.0;
    for (Index i = 0; i < rows; ++i) {
        const float* p = P.row(i).data();
        const float* t = T.row(i).data();
        const float* e = G.row(i).data();
        const float s = scratch.row_sums(i, 0);
        const float log_sum = scratch.row_logs(i, 0);
        const float max = scratch.peaks(i, 0);
        const Index top = top_column(p, max, cols);
        float row = 0.0f;
        float mass = 0.0f;
        float rest_e = 0.0f;
        float rest_c = 0.0f;
        for (Index j = 0; j < cols; ++j) {
            const float c = term(t, j);
            row += c * (log_sum - (p[j] - max));
            mass += c;
            if (j != top) {
                rest_e += e[j];
                rest_c += c;
            }
        }
        loss += static_cast<double>(mean(i)) * row;
        scratch.sums(i, 0) = s;
        scratch.sums(i, 1) = mass;
        scratch.sums(i, 2) = rest_e;
        scratch.sums(i, 3) = rest_c;
    }
    if (seed_gradient) {
        for (Index i = 0; i < rows; ++i) {
            const auto share = static_cast<float>(static_cast<double>(mean(i)) / total);
            const float* t = T.row(i).data();
            float* g = G.row(i).data();
            const float s = scratch.sums(i, 0);
            const float mass = scratch.sums(i, 1);
            const Index top = top_column(P.row(i).data(), scratch.peaks(i, 0), cols);
            for (Index j = 0; j < cols; ++j) {
                g[j] = share * ((g[j] / s) * mass - term(t, j));
            }
            // At the row's maximum the softmax may be close to 1: written as
            // p (mass - c) - c (1 - p), from the other columns' sums, it keeps its
            // digits where p mass - c would cancel them.
            if (top < cols) {
                const float rest_e = scratch.sums(i, 2);
                const float rest_c = scratch.sums(i, 3);
                g[top] = share * (rest_c / s - term(t, top) * (rest_e / s));
            }
        }
    } else {
        shift_rows(P, G, scratch.peaks);
    }
    if (rows == 0) return std::numeric_limits<float>::quiet_NaN();
    return static_cast<float>(loss / total);
}

}  // namespace zorvane::core
