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
        for (Index k = 0; k < n; ++k) g[k] = ((p[k] - t[k]) * 2.0f) / N;
    }
    const float S = T.size() == 0 ? 0.0f : (P - T).array().square().sum();
    return S / N;
}

}  // namespace zorvane::core
