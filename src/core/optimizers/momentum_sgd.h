// MomentumSGD: gradient descent with a velocity per parameter element, classical
// or Nesterov momentum in the form scikit-learn's multi-layer perceptron uses:
//   v = momentum * v - lr * g;  p += nesterov ? momentum * v - lr * g : v.
// The velocities restart from zero at every set_parameters.
#pragma once

#include <vector>

#include "core/optimizers/optimizer.h"
#include "kernels/matrix.h"

namespace zorvane::core {

class MomentumSGD : public Optimizer {
public:
    MomentumSGD(float learning_rate, float momentum, bool nesterov);

    void set_parameters(const std::vector<Tensor*>& parameters,
                        std::shared_ptr<const void> owner = nullptr) override;
    void step() override;

    const std::vector<Matrix>& velocities() const { return velocities_; }
    // Puts back the velocities of an earlier run over parameters of the same shapes;
    // checked whole first.
    void restore_state(std::vector<Matrix> velocities);

private:
    std::vector<Matrix> velocities_;  // one per parameter, shaped like its data
    float momentum_;
    bool nesterov_;
};

}  // namespace zorvane::core
