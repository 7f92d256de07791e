// Adam: bias-corrected first and second moment estimates per parameter element.
// The moments and the step count restart from zero at every set_parameters, so a
// re-trace restarts Adam; restore_state puts saved ones back afterwards, which is
// how a training run moves to another process and goes on where it stopped.
//
// AdamW is Adam after a decoupled weight decay: each step first shrinks every
// parameter it updates, p = p * (1 - learning_rate * weight_decay), and then takes
// Adam's step from the shrunk value, in the one loop Adam steps with.
#pragma once

#include <cstdint>
#include <vector>

#include "core/optimizers/optimizer.h"
#include "kernels/matrix.h"

namespace zorvane::core {

class Adam : public Optimizer {
public:
    explicit Adam(float learning_rate = 0.001f)
        : Adam("Adam", learning_rate, 0.9f, 0.999f, 1e-8f, 0.0f) {}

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

protected:
    // `name` heads the messages; a weight decay of 0 is plain Adam.
    Adam(const char* name, float learning_rate, float beta1, float beta2, float epsilon,
         float weight_decay)
        : Optimizer(learning_rate),
          beta1_(beta1),
          beta2_(beta2),
          epsilon_(epsilon),
          weight_decay_(weight_decay),
          name_(name) {}

private:
    // The moments and parameters of one step; with Decay, each parameter value is
    // multiplied by `decay` before the step is taken from it.
    template <bool Decay>
    void update(float c1, float c2, float decay);

    std::vector<Matrix> m_;  // first moments, one per parameter, shaped like its data
    std::vector<Matrix> v_;  // second moments
    std::int32_t t_ = 0;     // steps since the last set_parameters, held at its maximum
    const float beta1_;
    const float beta2_;
    const float epsilon_;
    const float weight_decay_;
    const char* name_;
};

class AdamW : public Adam {
public:
    // Refuses (std::invalid_argument) a negative step size or decay, a beta outside
    // [0, 1) or an epsilon that is not positive, and any value that is not finite.
    AdamW(float learning_rate, float beta1, float beta2, float epsilon, float weight_decay);
};

}  // namespace zorvane::core
