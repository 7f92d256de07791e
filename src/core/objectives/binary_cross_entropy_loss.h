// BinaryCrossEntropyLoss: an independent logistic unit per output column, with the
// sigmoid folded into the loss. Per row it sums the columns' cross-entropies and
// averages over rows (weighted when sample weights are given).
#pragma once

#include "core/objectives/loss.h"

namespace zorvane::core {

class BinaryCrossEntropyLoss : public Loss {
public:
    float forward(Tensor* predictions, Tensor* targets) override;
    float forward_weighted(Tensor* predictions, Tensor* targets, const Matrix* weights) override;
};

}  // namespace zorvane::core
