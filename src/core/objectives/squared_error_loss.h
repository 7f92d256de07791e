// SquaredErrorLoss: scikit-learn's squared error for its multi-layer perceptron.
// The value is half the squared error averaged over rows (weighted when given)
// and over output columns, the loss scikit-learn reports; the gradient seeded is
// that of the per-row sum over columns, (P - T) times the row's share, the one it
// trains with. With one output column the two agree.
#pragma once

#include "core/objectives/loss.h"

namespace zorvane::core {

class SquaredErrorLoss : public Loss {
public:
    float forward(Tensor* predictions, Tensor* targets) override;
    float forward_weighted(Tensor* predictions, Tensor* targets, const Matrix* weights) override;
};

}  // namespace zorvane::core
