// SoftmaxCrossEntropyLoss: a row-wise softmax over the logits compared with target
// probability rows. The predictions' gradient doubles as working storage, so the
// loss allocates nothing once shapes repeat.
#pragma once

#include "core/objectives/loss.h"

namespace zorvane::core {

class SoftmaxCrossEntropyLoss : public Loss {
public:
    float forward(Tensor* predictions, Tensor* targets) override;
    float forward_weighted(Tensor* predictions, Tensor* targets, const Matrix* weights) override;
};

}  // namespace zorvane::core
