// Adam: bias-corrected first and second moment estimates per parameter element.
// The moments and the step count restart from zero at every set_parameters, so a
// re-trace restarts Adam; restore_state puts saved ones back afterwards, which is
// how a training run moves to another process and goes on where it stopped.
#pragma once

#include <cstdint>
#include <vector>

#include "core/optimizers/optimizer.h"
#include "kernels/matrix.h"

namespace zorvane::core {

class Adam : public Optimizer {
public:
    explicit Adam(float learning_rate = 0.001f) : Optimizer(learning_rate) {}

    void set_parameters(const std::vector<Tensor*>& parameters,
                        std::shared_ptr<const void> owner = nullptr) override;
    void step() override;

    std::int32_t step_count() const { return t_; }
    const std::vector<Matrix>& first_moments() const { return m_; }
    const std::vector<Matrix>& second_moments() const { return v_; }
    // Replaces the step count and both moment lists with those of an earlier run
    // over parameters of the same shapes. Everything is checked before anything
    // changes: a refused state (std::runtime_error) leaves the optimizer as it was.
    void restore_state(std::int32_t step, std::vector<Matrix> first, std::vector<Matrix> second);

private:
    std::vector<Matrix> m_;  // first moments, one per parameter, shaped like its data
    std::vector<Matrix> v_;  // second moments
    std::int32_t t_ = 0;     // steps since the last set_parameters, held at its maximum
    const float beta1_ = 0.9f;
    const float beta2_ = 0.999f;
    const float epsilon_ = 1e-8f;
};

}  // namespace zorvane::core
