// L2Regularizer: weight decay, penalty ½ · l2 · Σ w² over tracked parameters.
#pragma once

#include "core/objectives/regularizer.h"

namespace zorvane::core {

class L2Regularizer : public Regularizer {
public:
    explicit L2Regularizer(float l2 = 0.0001f) : l2_(l2) {}
    // The penalty does not depend on the batch.
    float apply_to_batch(const std::vector<Tensor*>& parameters,
                         const std::vector<std::size_t>& positions, float batch_weight) override;

private:
    float l2_;  // penalty coefficient
};

}  // namespace zorvane::core
