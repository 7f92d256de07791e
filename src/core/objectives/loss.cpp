/*
 * Holds the checks and row scaling that the concrete losses share. A loss first matches the shapes
 * of predictions and targets, then may build a RowMean, whose constructor validates the weights
 * and fixes one scale for the batch. Failures are thrown as runtime errors carrying the loss's
 * name where one is passed.
 */
#include "core/objectives/loss.h"

#include <stdexcept>
#include <string>

namespace zorvane::core {

void require_matching_targets(const Tensor& predictions, const Tensor& targets,
                              const char* loss_name) {
    if (same_shape(predictions.data, targets.data)) return;
    throw std::runtime_error(std::string(loss_name) + ": predictions have shape " +
                             shape_text(predictions.data) + " but targets have shape " +
                             shape_text(targets.data) + ".");
}

// Fallback for losses without weighting: null weights still work through forward(), while real
// weights are refused rather than silently ignored.
float Loss::forward_weighted(Tensor* predictions, Tensor* targets, const Matrix* weights) {
    if (weights == nullptr) return forward(predictions, targets);
    throw std::runtime_error("This loss does not take sample weights.");
}

RowMean::RowMean(const Matrix* weights, Index rows, const char* loss_name) : weights_(weights) {
    if (weights == nullptr) {
        // With zero rows the scale is infinite, but a loop over the rows never applies it.
        scale_ = 1.0f / static_cast<float>(rows);
        return;
    }
    if (weights->rows() != rows || weights->cols() != 1) {
        throw std::runtime_error(std::string(loss_name) + ": sample weights have shape " +
                                 shape_text(*weights) + " but the batch needs " +
                                 shape_text(rows, 1) + ".");
    }
    const float total = weights->sum();
    // Worded as NumPy's weighted average, which scikit-learn's estimators raise in
    // this case, so that code matching that message keeps working.
    if (total == 0.0f) {
        throw std::runtime_error(std::string(loss_name) +
                                 ": Weights sum to zero, can't be normalized: the sample weights "
                                 "of a batch of " +
                                 std::to_string(rows) +
                                 " rows add up to 0. Give every batch some positive weight.");
    }
    // Weights 1 and 3 give scale 0.25, so the rows count 0.25 and 0.75.
    scale_ = 1.0f / total;
}

}  // namespace zorvane::core
