#include "core/objectives/huber_loss.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace zorvane::core {

namespace {

constexpr const char* kName = "HuberLoss";

// One row's sum of element costs; writes each element's clamped error times
// `scale` into g when it is not null.
float huber_row(const float* p, const float* t, Index cols, float delta, float* g, float scale) {
    const float half_delta = 0.5f * delta;
    float sum = 0.0f;
    for (Index j = 0; j < cols; ++j) {
        const float x = p[j] - t[j];
        const float magnitude = std::fabs(x);
        sum += magnitude < delta ? 0.5f * x * x : delta * (magnitude - half_delta);
        if (g != nullptr) g[j] = std::min(std::max(x, -delta), delta) * scale;
    }
    return sum;
}

}  // namespace

HuberLoss::HuberLoss(double delta) : delta_(static_cast<float>(delta)) {
    // Checked once rounded as well: a tiny delta may round to 0, a huge one to inf.
    if (!(delta > 0.0 && delta_ > 0.0f && std::isfinite(delta_))) {
        throw std::invalid_argument(std::string(kName) +
                                    ": delta must be a positive, finite number, got " +
                                    number_text(delta) + ".");
    }
}

float HuberLoss::forward(Tensor* predictions, Tensor* targets) {
    return forward_weighted(predictions, targets, nullptr);
}

float HuberLoss::forward_weighted(Tensor* predictions, Tensor* targets, const Matrix* weights) {
    require_matching_targets(*predictions, *targets, kName);
    const Matrix& P = predictions->data;
    const Matrix& T = targets->data;
    const RowMean mean(weights, P.rows(), kName);
    const bool seed_gradient = predictions->requires_grad;
    if (seed_gradient) resize_matrix(predictions->grad, P.rows(), P.cols());
    // Every element of a row shares its row's weight; the columns divide it.
    const auto columns = static_cast<float>(P.cols());
    double loss = 0.0;
    for (Index i = 0; i < P.rows(); ++i) {
        const float share = mean(i) / columns;
        float* g = seed_gradient ? predictions->grad.row(i).data() : nullptr;
        const float row = huber_row(P.row(i).data(), T.row(i).data(), P.cols(), delta_, g, share);
        loss += static_cast<double>(share) * row;
    }
    // No elements: 0 / 0, as the mean of nothing.
    if (P.size() == 0) return std::nanf("");
    return static_cast<float>(loss);
}

}  // namespace zorvane::core
