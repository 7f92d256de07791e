// Loss: turns the model's output and the targets into one batch loss and, in the
// same call, seeds the backward pass by overwriting the predictions' gradient.
#pragma once

#include "autograd/tensor.h"

namespace zorvane::core {

using autograd::Tensor;

class Loss {
public:
    virtual ~Loss() = default;
    virtual float forward(Tensor* predictions, Tensor* targets) = 0;
    // The same loss as a weighted mean over the rows: row i counts weights(i, 0)
    // times, and the mean divides by the sum of the weights. A null `weights` is
    // forward() itself.
    virtual float forward_weighted(Tensor* predictions, Tensor* targets, const Matrix* weights);
};

// The factor each row's loss gets in a batch mean: w_i / sum(w) with weights,
// 1 / rows without. Refuses weights that are not one column with a row per sample.
class RowMean {
public:
    RowMean(const Matrix* weights, Index rows, const char* loss_name);
    float operator()(Index i) const { return weights_ ? (*weights_)(i, 0) * scale_ : scale_; }

private:
    const Matrix* weights_;
    float scale_;
};

// Refuses predictions and targets of different shapes before anything is read.
void require_matching_targets(const Tensor& predictions, const Tensor& targets,
                              const char* loss_name);

}  // namespace zorvane::core
