// Loss: turns the model's output and the targets into one batch loss and, in the
// same call, seeds the backward pass by overwriting the predictions' gradient.
#pragma once

#include <string>
#include <vector>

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

// A number the way Python's repr writes it (the shortest text that reads back as
// the same double), for messages about the arguments a user gave.
std::string number_text(double value);

// Checks a loss's per-column weights as given (each finite and non-negative, also
// once rounded to float32) and returns them in float32; refuses an empty list and,
// with `need_positive`, weights that are all 0, with std::invalid_argument naming
// `argument`. Their count is checked at each call, against the predictions.
std::vector<float> column_weights(const std::vector<double>& given, const char* loss_name,
                                  const char* argument, bool need_positive);

// Refuses (std::invalid_argument) per-column weights whose count is not the
// predictions' column count, before anything is read or written.
void require_column_weight_count(const std::vector<float>& weights, const Matrix& predictions,
                                 const char* loss_name, const char* argument);

}  // namespace zorvane::core
