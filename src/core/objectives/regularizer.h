// Regularizer: an optional penalty on the parameters. apply() adds the penalty's
// gradient into the parameters' gradients and returns the penalty's value.
#pragma once

#include <vector>

#include "autograd/tensor.h"

namespace zorvane::core {

using autograd::Tensor;

class Regularizer {
public:
    virtual ~Regularizer() = default;
    virtual float apply(const std::vector<Tensor*>& parameters) = 0;
};

}  // namespace zorvane::core
