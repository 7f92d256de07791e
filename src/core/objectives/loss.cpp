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

float Loss::forward_weighted(Tensor* predictions, Tensor* targets, const Matrix* weights) {
    if (weights == nullptr) return forward(predictions, targets);
    throw std::runtime_error("This loss does not take sample weights.");
}

RowMean::RowMean(const Matrix* weights, Index rows, const char* loss_name) : weights_(weights) {
    if (weights == nullptr) {
        scale_ = 1.0f / static_cast<float>(rows);
        return;
    }
    if (weights->rows() != rows || weights->cols() != 1) {
        throw std::runtime_error(std::string(loss_name) + ": sample weights have shape " +
                                 shape_text(*weights) + " but the batch needs " +
                                 shape_text(rows, 1) + ".");
    }
    scale_ = 1.0f / weights->sum();
}

}  // namespace zorvane::core
