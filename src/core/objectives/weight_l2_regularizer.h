// WeightL2Regularizer: an L2 penalty on chosen positions of the parameter list
// (the weight matrices, leaving biases alone), divided by the batch's weight:
// penalty alpha / (2 B) * sum w^2, gradient alpha / B * w, with B the rows of the
// batch or the sum of its sample weights.
#pragma once

#include <cstdint>
#include <vector>

#include "core/objectives/regularizer.h"

namespace zorvane::core {

class WeightL2Regularizer : public Regularizer {
public:
    WeightL2Regularizer(float alpha, std::vector<std::int64_t> positions);
    // With no batch at hand, B = 1.
    float apply(const std::vector<Tensor*>& parameters) override;
    float apply_to_batch(const std::vector<Tensor*>& parameters, float batch_weight) override;

private:
    float alpha_;
    std::vector<std::int64_t> positions_;  // indices into the parameter list
};

}  // namespace zorvane::core
