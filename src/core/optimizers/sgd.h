// SGD: plain gradient descent, p -= learning_rate * grad, with no state.
#pragma once

#include "core/optimizers/optimizer.h"

namespace zorvane::core {

class SGD : public Optimizer {
public:
    explicit SGD(float learning_rate = 0.01f) : Optimizer(learning_rate) {}
    void step() override;
};

}  // namespace zorvane::core
