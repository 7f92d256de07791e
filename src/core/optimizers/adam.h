// Adam: bias-corrected first and second moment estimates per parameter element.
// The moments and the step count restart from zero at every set_parameters, so a
// re-trace restarts Adam.
#pragma once

#include <cstdint>
#include <vector>

#include "autograd/matrix.h"
#include "core/optimizers/optimizer.h"

namespace zorvane::core {

class Adam : public Optimizer {
public:
    explicit Adam(float learning_rate = 0.001f) : Optimizer(learning_rate) {}

    void set_parameters(const std::vector<Tensor*>& parameters,
                        std::shared_ptr<const void> owner = nullptr) override;
    void step() override;

private:
    std::vector<Matrix> m_;  // first moments, one per parameter, shaped like its data
    std::vector<Matrix> v_;  // second moments
    std::int32_t t_ = 0;     // steps since the last set_parameters
    const float beta1_ = 0.9f;
    const float beta2_ = 0.999f;
    const float epsilon_ = 1e-8f;
};

}  // namespace zorvane::core
