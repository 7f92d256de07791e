/*
 * Keeps two running averages per parameter, of the gradient and of its square, and uses them to
 * scale in-place updates. Binding parameters zeroes the averages and the step count; step then
 * pairs params, m and v by position, so the three must keep the same length and order.
 */
#include "core/adam.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "core/regularizer.h"

namespace zorvane::core {

void Adam::set_parameters(const std::vector<Tensor*>& parameters,
                          std::shared_ptr<const void> owner) {
    // The new averages are built in locals and swapped in last, so a failed allocation leaves the
    // earlier binding and its averages in place.
    std::vector<Matrix> first;
    std::vector<Matrix> second;
    first.reserve(parameters.size());
    second.reserve(parameters.size());
    for (const Tensor* p : parameters) {
        first.push_back(Matrix::Zero(p->data.rows(), p->data.cols()));
        second.push_back(Matrix::Zero(p->data.rows(), p->data.cols()));
    }
    Optimizer::set_parameters(parameters, std::move(owner));
    m.swap(first);
    v.swap(second);
    t = 0;
}

void Adam::step() {
    // Counted before use because the corrections below would be 1 - beta^0 = 0 at t = 0, and they
    // are divisors.
    t += 1;
    if (params.empty()) return;
    require_gradients_match(params, "Adam");
    // The update loop indexes m and v with the parameter's own size, so a changed shape would run
    // past their ends. Checking every tracked parameter first means a throw leaves none of them
    // updated.
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Tensor& p = *params[i];
        if (p.requires_grad && !same_shape(m[i], p.data)) {
            throw std::runtime_error("Adam: parameter " + std::to_string(i) +
                                     " changed shape from " + shape_text(m[i]) + " to " +
                                     shape_text(p.data) +
                                     " since the optimizer was bound; trace the graph again.");
        }
    }

    // Offsets the zero start of the averages: with beta2 = 0.999 and t = 1, vi is 0.001 * g * g
    // and c2 is 0.001, so v_hat comes back to g * g.
    const float c2 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta2), t));
    const float c1 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta1), t));
    const float one_minus_beta1 = 1.0f - beta1;
    const float one_minus_beta2 = 1.0f - beta2;
    const float lr = learning_rate;
    for (std::size_t i = 0; i < params.size(); ++i) {
        Tensor& p = *params[i];
        if (!p.requires_grad) continue;
        float* d = p.data.data();
        const float* g = p.grad.data();
        float* mi = m[i].data();
        float* vi = v[i].data();
        const Index n = p.data.size();
        for (Index k = 0; k < n; ++k) {
            mi[k] = one_minus_beta1 * g[k] + beta1 * mi[k];
            vi[k] = (g[k] * g[k]) * one_minus_beta2 + beta2 * vi[k];
            const float m_hat = mi[k] / c1;
            const float v_hat = vi[k] / c2;
            d[k] = d[k] - (m_hat * lr) / (std::sqrt(v_hat) + epsilon);
        }
    }
}

}  // namespace zorvane::core
