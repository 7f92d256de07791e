// PoissonLoss: the Poisson deviance (halved) with a log link. The predictions are
// log-rates z; the rate is exp(z). Per row it sums the columns' terms
// exp(z) - t z + t log t - t and averages over rows (weighted when given).
#pragma once

#include "core/objectives/loss.h"

namespace zorvane::core {

class PoissonLoss : public Loss {
public:
    float forward(Tensor* predictions, Tensor* targets) override;
    float forward_weighted(Tensor* predictions, Tensor* targets, const Matrix* weights) override;
};

}  // namespace zorvane::core
