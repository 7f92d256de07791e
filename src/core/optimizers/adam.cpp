#include "core/optimizers/adam.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace zorvane::core {

void Adam::set_parameters(const std::vector<Tensor*>& parameters,
                          std::shared_ptr<const void> owner) {
    std::vector<Matrix> first;
    std::vector<Matrix> second;
    first.reserve(parameters.size());
    second.reserve(parameters.size());
    for (const Tensor* p : parameters) {
        first.push_back(Matrix::Zero(p->data.rows(), p->data.cols()));
        second.push_back(Matrix::Zero(p->data.rows(), p->data.cols()));
    }
    Optimizer::set_parameters(parameters, std::move(owner));
    m_.swap(first);
    v_.swap(second);
    t_ = 0;
}

void Adam::step() {
    t_ += 1;
    if (params_.empty()) return;
    require_gradients_match(params_, "Adam");
    for (std::size_t i = 0; i < params_.size(); ++i) {
        const Tensor& p = *params_[i];
        if (p.requires_grad && !same_shape(m_[i], p.data)) {
            throw std::runtime_error("Adam: parameter " + std::to_string(i) +
                                     " changed shape from " + shape_text(m_[i]) + " to " +
                                     shape_text(p.data) +
                                     " since the optimizer was bound; trace the graph again.");
        }
    }

    const float c2 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta2_), t_));
    const float c1 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta1_), t_));
    // Locals and restrict-qualified pointers let the compiler vectorise the loop;
    // every operation is still rounded to float32 one at a time, in the same order.
    const float b1 = beta1_;
    const float b2 = beta2_;
    const float eps = epsilon_;
    const float one_minus_b1 = 1.0f - b1;
    const float one_minus_b2 = 1.0f - b2;
    const float lr = learning_rate_;
    for (std::size_t i = 0; i < params_.size(); ++i) {
        Tensor& p = *params_[i];
        if (!p.requires_grad) continue;
        float* __restrict d = p.data.data();
        const float* __restrict g = p.grad.data();
        float* __restrict mi = m_[i].data();
        float* __restrict vi = v_[i].data();
        const Index n = p.data.size();
        for (Index k = 0; k < n; ++k) {
            const float gk = g[k];
            const float mk = one_minus_b1 * gk + b1 * mi[k];
            const float vk = (gk * gk) * one_minus_b2 + b2 * vi[k];
            mi[k] = mk;
            vi[k] = vk;
            const float m_hat = mk / c1;
            const float v_hat = vk / c2;
            d[k] = d[k] - (m_hat * lr) / (std::sqrt(v_hat) + eps);
        }
    }
}

}  // namespace zorvane::core
