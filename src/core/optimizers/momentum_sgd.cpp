/*
 * Moves each parameter element by a velocity that shrinks by the momentum and gains the scaled
 * gradient at each step. Binding creates zero velocities, and a restore is checked against the
 * bound list, so it has to come after binding, which would otherwise wipe it. Velocities and
 * parameters are matched by position.
 */
#include "core/optimizers/momentum_sgd.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "kernels/flush_denormals.h"

namespace zorvane::core {

// The ranges scikit-learn allows for learning_rate_init and momentum.
MomentumSGD::MomentumSGD(float learning_rate, float momentum, bool nesterov)
    : Optimizer(learning_rate), momentum_(momentum), nesterov_(nesterov) {
    const float inf = std::numeric_limits<float>::infinity();
    require_in_range("MomentumSGD", "learning_rate", learning_rate, {0.0f, true, inf, true});
    // Both ends are allowed: 0 reduces either form to plain gradient descent, 1 keeps the whole
    // old velocity.
    require_in_range("MomentumSGD", "momentum", momentum, {0.0f, false, 1.0f, false});
}

void MomentumSGD::set_parameters(const std::vector<Tensor*>& parameters,
                                 std::shared_ptr<const void> owner) {
    // Allocated before the base class rebinds, so running out of memory here leaves the old list
    // and its velocities paired.
    std::vector<Matrix> velocities = zero_state(parameters);
    Optimizer::set_parameters(parameters, std::move(owner));
    velocities_.swap(velocities);
}

void MomentumSGD::restore_state(std::vector<Matrix> velocities) {
    require_state_fits(params_, velocities, "MomentumSGD", "velocities");
    velocities_.swap(velocities);
}

void MomentumSGD::step() {
    require_bound_shapes(params_, velocities_, "MomentumSGD");
    const float lr = learning_rate_;
    const float mu = momentum_;
    const kernels::FlushDenormals flush;  // see flush_denormals.h
    const bool nesterov = nesterov_;
    update_stepped([&, lr, mu, nesterov](std::size_t i, Index first, Index last) {
        float* __restrict d = params_[i]->data.data();
        const float* __restrict g = params_[i]->grad.data();
        float* __restrict v = velocities_[i].data();
        if (nesterov) {
            for (Index k = first; k < last; ++k) {
                const float step = lr * g[k];
                const float vk = mu * v[k] - step;
                v[k] = vk;
                // From rest with mu 0.9 and lr * g = 0.1, the velocity becomes -0.1 and the
                // element moves by -0.19; the classical branch moves it by -0.1.
                d[k] = d[k] + (mu * vk - step);
            }
        } else {
            for (Index k = first; k < last; ++k) {
                const float vk = mu * v[k] - lr * g[k];
                v[k] = vk;
                d[k] = d[k] + vk;
            }
        }
    });
}

}  // namespace zorvane::core
