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
    // apply() for a batch whose rows weigh `batch_weight` in all (the row count, or
    // the sum of the sample weights). Penalties that do not depend on the batch
    // ignore it.
    virtual float apply_to_batch(const std::vector<Tensor*>& parameters, float batch_weight) {
        (void)batch_weight;
        return apply(parameters);
    }
};

}  // namespace zorvane::core
