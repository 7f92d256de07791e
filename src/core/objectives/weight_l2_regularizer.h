// WeightL2Regularizer: an L2 penalty on chosen positions of the parameter list
// (the weight matrices, leaving biases alone), divided by the batch's weight:
// penalty alpha / (2 B) * sum w^2, gradient alpha / B * w, with B the rows of the
// batch or the sum of its sample weights. A tensor chosen at two positions (a
// layer the model uses twice) is penalised once.
#pragma once

#include <cstdint>
#include <vector>

#include "core/objectives/regularizer.h"

namespace zorvane::core {

class WeightL2Regularizer : public Regularizer {
public:
    WeightL2Regularizer(float alpha, std::vector<std::int64_t> positions);
    // The chosen positions in their order, leaving out one whose tensor an earlier
    // one already chose; refuses a position past the list.
    std::vector<std::size_t> penalised_positions(
        const std::vector<Tensor*>& parameters) const override;
    float apply_to_batch(const std::vector<Tensor*>& parameters,
                         const std::vector<std::size_t>& positions, float batch_weight) override;

private:
    float alpha_;
    std::vector<std::int64_t> positions_;  // indices into the parameter list
};

}  // namespace zorvane::core
