// Loss: turns the model's output and the targets into one batch loss and, in the
// same call, seeds the backward pass by overwriting the predictions' gradient.
#pragma once

#include "autograd/tensor.h"

namespace zorvane::core {

using autograd::Tensor;

class Loss {
public:
    virtual ~Loss() = default;
    virtual float forward(Tensor* predictions, Tensor* targets) = 0;
};

// Refuses predictions and targets of different shapes before anything is read.
void require_matching_targets(const Tensor& predictions, const Tensor& targets,
                              const char* loss_name);

}  // namespace zorvane::core
