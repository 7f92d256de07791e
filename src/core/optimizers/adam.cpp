#include "core/optimizers/adam.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "kernels/flush_denormals.h"

namespace zorvane::core {

void Adam::set_parameters(const std::vector<Tensor*>& parameters,
                          std::shared_ptr<const void> owner) {
    std::vector<Matrix> first = zero_state(parameters);
    std::vector<Matrix> second = zero_state(parameters);
    Optimizer::set_parameters(parameters, std::move(owner));
    m_.swap(first);
    v_.swap(second);
    t_ = 0;
}

void Adam::step() {
    // Held at its largest value rather than wrapped around: both bias corrections
    // are exactly 1 in float32 from step 17321 on, so the held count changes no
    // result, and get_state keeps returning a count that set_state accepts.
    if (t_ < std::numeric_limits<std::int32_t>::max()) t_ += 1;
    if (params_.empty()) return;
    require_bound_shapes(params_, m_, name_);

    const float c2 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta2_), t_));
    const float c1 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta1_), t_));
    if (weight_decay_ == 0.0f) {
        update<false>(c1, c2, 1.0f);
    } else {
        // The factor in double precision, then rounded, as PyTorch's AdamW forms
        // it from its Python numbers.
        const float decay = static_cast<float>(1.0 - static_cast<double>(learning_rate_) *
                                                         static_cast<double>(weight_decay_));
        update<true>(c1, c2, decay);
    }
}

template <bool Decay>
void Adam::update(float c1, float c2, float decay) {
    // Scalars captured by value and restrict-qualified pointers let the compiler
    // vectorise the loop (captured by reference, each is reloaded per element, as
    // any store might change it); every operation is still rounded to float32 one
    // at a time, in the same order.
    const float b1 = beta1_;
    const float b2 = beta2_;
    const float eps = epsilon_;
    const float one_minus_b1 = 1.0f - b1;
    const float one_minus_b2 = 1.0f - b2;
    const float lr = learning_rate_;
    const kernels::FlushDenormals flush;  // see flush_denormals.h
    update_stepped([&, b1, b2, eps, one_minus_b1, one_minus_b2, lr, c1, c2, decay](
                       std::size_t i, Index first, Index last) {
        float* __restrict d = params_[i]->data.data();
        const float* __restrict g = params_[i]->grad.data();
        float* __restrict mi = m_[i].data();
        float* __restrict vi = v_[i].data();
        for (Index k = first; k < last; ++k) {
            const float gk = g[k];
            const float mk = one_minus_b1 * gk + b1 * mi[k];
            const float vk = (gk * gk) * one_minus_b2 + b2 * vi[k];
            mi[k] = mk;
            vi[k] = vk;
            const float m_hat = mk / c1;
            const float v_hat = vk / c2;
            float dk = d[k];
            if constexpr (Decay) dk = dk * decay;
            d[k] = dk - (m_hat * lr) / (std::sqrt(v_hat) + eps);
        }
    });
}

void Adam::restore_state(std::int32_t step, std::vector<Matrix> first, std::vector<Matrix> second) {
    const auto refuse = [this](const std::string& why) {
        throw std::runtime_error(std::string(name_) + ".set_state: " + why);
    };
    if (step < 0) refuse("step must be >= 0, got " + std::to_string(step) + ".");
    const std::size_t n = params_.size();
    if (first.size() != n || second.size() != n) {
        refuse("the optimizer is bound to " + std::to_string(n) +
               " parameters, but the state has " + std::to_string(first.size()) + " first and " +
               std::to_string(second.size()) + " second moments." +
               (n == 0 ? " Trace a batch with it first: that binds it to the parameters." : ""));
    }
    for (std::size_t i = 0; i < n; ++i) {
        const Matrix& data = params_[i]->data;
        for (const Matrix* moment : {&first[i], &second[i]}) {
            if (!same_shape(*moment, data)) {
                refuse("parameter " + std::to_string(i) + " has shape " + shape_text(data) +
                       " but its " + (moment == &first[i] ? "first" : "second") +
                       " moment has shape " + shape_text(*moment) + ".");
            }
        }
        if (!first[i].allFinite()) {
            refuse("the first moment of parameter " + std::to_string(i) +
                   " holds a value that is not finite.");
        }
        // Written as a negation so that NaN is refused too.
        if (!(second[i].array() >= 0.0f).all() || !second[i].allFinite()) {
            refuse("the second moment of parameter " + std::to_string(i) +
                   " holds a value that is negative or not finite.");
        }
    }
    m_.swap(first);
    v_.swap(second);
    t_ = step;
}

// The ranges PyTorch's AdamW accepts, but for epsilon: 0 divides the step of an
// element whose gradient has always been 0 by 0.
AdamW::AdamW(float learning_rate, float beta1, float beta2, float epsilon, float weight_decay)
    : Adam("AdamW", learning_rate, beta1, beta2, epsilon, weight_decay) {
    const float inf = std::numeric_limits<float>::infinity();
    require_in_range("AdamW", "learning_rate", learning_rate, {0.0f, false, inf, true});
    require_in_range("AdamW", "beta1", beta1, {0.0f, false, 1.0f, true});
    require_in_range("AdamW", "beta2", beta2, {0.0f, false, 1.0f, true});
    require_in_range("AdamW", "epsilon", epsilon, {0.0f, true, inf, true});
    require_in_range("AdamW", "weight_decay", weight_decay, {0.0f, false, inf, true});
}

}  // namespace zorvane::core
