// Regularizer: an optional penalty on the parameters. It adds the penalty's
// gradient into the parameters' gradients and returns the penalty's value.
#pragma once

#include <cstddef>
#include <vector>

#include "autograd/tensor.h"

namespace zorvane::core {

using autograd::Tensor;

class Regularizer {
public:
    virtual ~Regularizer() = default;

    // The positions of `parameters` whose tensors the penalty reaches, each tensor
    // at one position only: a model that uses a layer twice lists its tensors twice,
    // and they are penalised once. The training graphs work this out once per
    // parameter list, so that the calls for every batch allocate nothing. By default
    // every tensor, at its first position.
    virtual std::vector<std::size_t> penalised_positions(
        const std::vector<Tensor*>& parameters) const;

    // Penalises the tensors at `positions` (what penalised_positions gave for this
    // list), for a batch whose rows weigh `batch_weight` in all (the row count, or
    // the sum of the sample weights); returns the penalty's value. Penalties that do
    // not depend on the batch ignore the weight.
    virtual float apply_to_batch(const std::vector<Tensor*>& parameters,
                                 const std::vector<std::size_t>& positions, float batch_weight) = 0;

    // A one-off call, with no batch at hand (a weight of 1).
    float apply(const std::vector<Tensor*>& parameters) {
        return apply_to_batch(parameters, penalised_positions(parameters), 1.0f);
    }
};

}  // namespace zorvane::core
