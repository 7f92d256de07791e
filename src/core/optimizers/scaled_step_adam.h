// ScaledStepAdam: Adam with the bias corrections folded into the step size and
// epsilon added to the root of the raw second moment, the form scikit-learn's
// multi-layer perceptron uses (Kingma and Ba's "efficient" ordering):
//   m = b1 m + (1 - b1) g;  v = b2 v + (1 - b2) g^2;
//   p -= lr * sqrt(1 - b2^t) / (1 - b1^t) * m / (sqrt(v) + epsilon).
// Moments and step count restart from zero at every set_parameters.
#pragma once

#include <cstdint>
#include <vector>

#include "core/optimizers/optimizer.h"
#include "kernels/matrix.h"

namespace zorvane::core {

class ScaledStepAdam : public Optimizer {
public:
    ScaledStepAdam(float learning_rate, float beta_1, float beta_2, float epsilon);

    void set_parameters(const std::vector<Tensor*>& parameters,
                        std::shared_ptr<const void> owner = nullptr) override;
    void step() override;

    std::int64_t step_count() const { return t_; }
    const std::vector<Matrix>& first_moments() const { return m_; }
    const std::vector<Matrix>& second_moments() const { return v_; }
    // Puts back the state of an earlier run over parameters of the same shapes, so a
    // training run moved to another process goes on exactly; checked whole first.
    void restore_state(std::int64_t step, std::vector<Matrix> first, std::vector<Matrix> second);

private:
    std::vector<Matrix> m_;
    std::vector<Matrix> v_;
    std::int64_t t_ = 0;  // steps since the last set_parameters, held at its maximum
    float beta_1_;
    float beta_2_;
    float epsilon_;
};

}  // namespace zorvane::core
