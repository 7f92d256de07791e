// MSELoss: the per-sample sum of squared errors averaged over the batch rows.
#pragma once

#include "core/objectives/loss.h"

namespace zorvane::core {

class MSELoss : public Loss {
public:
    float forward(Tensor* predictions, Tensor* targets) override;
    float forward_weighted(Tensor* predictions, Tensor* targets, const Matrix* weights) override;
};

}  // namespace zorvane::core
