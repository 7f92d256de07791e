// BinaryCrossEntropyLoss: an independent logistic unit per output column, with the
// sigmoid folded into the loss. Per row it sums the columns' cross-entropies and
// averages over rows (weighted when sample weights are given).
//
// Optionally each column's positive term is weighted, -p_j t log(sigmoid z) -
// (1 - t) log(1 - sigmoid z), as PyTorch's pos_weight does: p_j > 1 favours
// recall on column j, p_j < 1 precision.
#pragma once

#include <optional>
#include <vector>

#include "core/objectives/loss.h"

namespace zorvane::core {

class BinaryCrossEntropyLoss : public Loss {
public:
    BinaryCrossEntropyLoss() = default;
    // pos_weight absent (every positive weighs 1) or one finite, non-negative
    // weight per column (its count is checked against the predictions' columns at
    // every call). std::invalid_argument otherwise.
    explicit BinaryCrossEntropyLoss(const std::optional<std::vector<double>>& pos_weight);

    float forward(Tensor* predictions, Tensor* targets) override;
    float forward_weighted(Tensor* predictions, Tensor* targets, const Matrix* weights) override;

    const std::vector<float>& pos_weight() const { return pos_weight_; }

private:
    float forward_positive_weighted(Tensor* predictions, Tensor* targets,
                                    const Matrix* weights) const;

    std::vector<float> pos_weight_;
};

}  // namespace zorvane::core
