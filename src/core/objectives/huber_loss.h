// HuberLoss: quadratic for small errors, linear for large ones. Each element
// costs x^2 / 2 for |x| < delta and delta (|x| - delta / 2) beyond, x being the
// prediction minus the target; the batch loss is the mean over every element
// (rows and columns), or with sample weights each row's elements count its weight
// times. The gradient is x clamped to [-delta, delta] over the same count.
#pragma once

#include "core/objectives/loss.h"

namespace zorvane::core {

class HuberLoss : public Loss {
public:
    // delta must be positive and finite (std::invalid_argument otherwise).
    explicit HuberLoss(double delta = 1.0);

    float forward(Tensor* predictions, Tensor* targets) override;
    float forward_weighted(Tensor* predictions, Tensor* targets, const Matrix* weights) override;

    float delta() const { return delta_; }

private:
    float delta_;
};

}  // namespace zorvane::core
