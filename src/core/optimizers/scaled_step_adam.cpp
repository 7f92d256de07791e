#include "core/optimizers/scaled_step_adam.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "kernels/flush_denormals.h"

namespace zorvane::core {

// The ranges scikit-learn allows for learning_rate_init, beta_1, beta_2 and epsilon:
// a decay of 1 never forgets and divides by zero in the bias correction.
ScaledStepAdam::ScaledStepAdam(float learning_rate, float beta_1, float beta_2, float epsilon)
    : Optimizer(learning_rate), beta_1_(beta_1), beta_2_(beta_2), epsilon_(epsilon) {
    const float inf = std::numeric_limits<float>::infinity();
    require_in_range("ScaledStepAdam", "learning_rate", learning_rate, {0.0f, true, inf, true});
    require_in_range("ScaledStepAdam", "beta_1", beta_1, {0.0f, false, 1.0f, true});
    require_in_range("ScaledStepAdam", "beta_2", beta_2, {0.0f, false, 1.0f, true});
    require_in_range("ScaledStepAdam", "epsilon", epsilon, {0.0f, true, inf, true});
}

void ScaledStepAdam::set_parameters(const std::vector<Tensor*>& parameters,
                                    std::shared_ptr<const void> owner) {
    std::vector<Matrix> first = zero_state(parameters);
    std::vector<Matrix> second = zero_state(parameters);
    Optimizer::set_parameters(parameters, std::move(owner));
    m_.swap(first);
    v_.swap(second);
    t_ = 0;
}

void ScaledStepAdam::restore_state(std::int64_t step, std::vector<Matrix> first,
                                   std::vector<Matrix> second) {
    if (step < 0) {
        throw std::runtime_error("ScaledStepAdam.set_state: step must be >= 0, got " +
                                 std::to_string(step) + ".");
    }
    require_state_fits(params_, first, "ScaledStepAdam", "first moments");
    require_state_fits(params_, second, "ScaledStepAdam", "second moments");
    for (std::size_t i = 0; i < second.size(); ++i) {
        // Written as a negation so that NaN is refused too.
        if (!(second[i].array() >= 0.0f).all()) {
            throw std::runtime_error("ScaledStepAdam.set_state: the second moment of parameter " +
                                     std::to_string(i) + " holds a negative value.");
        }
    }
    m_.swap(first);
    v_.swap(second);
    t_ = step;
}

void ScaledStepAdam::step() {
    // Held at its largest value rather than wrapped around to a negative count
    // (whose corrections are infinite): for any beta below 1 that a float holds,
    // beta^t is 0 in double long before, so the held count changes no result.
    if (t_ < std::numeric_limits<std::int64_t>::max()) t_ += 1;
    if (params_.empty()) return;
    require_bound_shapes(params_, m_, "ScaledStepAdam");
    // The step size in double precision, as the reference computes it, then rounded.
    const double t = static_cast<double>(t_);
    const float step_size =
        static_cast<float>(static_cast<double>(learning_rate_) *
                           std::sqrt(1.0 - std::pow(static_cast<double>(beta_2_), t)) /
                           (1.0 - std::pow(static_cast<double>(beta_1_), t)));
    const float b1 = beta_1_;
    const float b2 = beta_2_;
    const float one_minus_b1 = 1.0f - b1;
    const float one_minus_b2 = 1.0f - b2;
    const float eps = epsilon_;
    const kernels::FlushDenormals flush;  // see flush_denormals.h
    update_stepped([&, b1, b2, one_minus_b1, one_minus_b2, eps, step_size](
                       std::size_t i, Index first, Index last) {
        float* __restrict d = params_[i]->data.data();
        const float* __restrict g = params_[i]->grad.data();
        float* __restrict mi = m_[i].data();
        float* __restrict vi = v_[i].data();
        for (Index k = first; k < last; ++k) {
            const float gk = g[k];
            const float mk = b1 * mi[k] + one_minus_b1 * gk;
            const float vk = b2 * vi[k] + one_minus_b2 * (gk * gk);
            mi[k] = mk;
            vi[k] = vk;
            d[k] = d[k] - step_size * mk / (std::sqrt(vk) + eps);
        }
    });
}

}  // namespace zorvane::core
