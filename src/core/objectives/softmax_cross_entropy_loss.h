// SoftmaxCrossEntropyLoss: a row-wise softmax over the logits compared with target
// probability rows. The predictions' gradient doubles as working storage, so the
// loss allocates nothing once shapes repeat.
//
// Optionally the targets are smoothed, t' = (1 - e) t + e / C for C classes, and
// the classes weighted, w_j per class. Row i then contributes
// a_i * sum_j w_j t'_ij (-log softmax_ij), a_i being its sample weight (1 without),
// and the batch loss divides their sum by sum_i a_i sum_j w_j t_ij, the weight of
// the unsmoothed targets (without class weights: by the row count, or the sum of
// the sample weights). For one-hot targets that is PyTorch's weighted mean over
// class-index targets, smoothing included; a sample weight counts its row that
// many times.
#pragma once

#include <optional>
#include <vector>

#include "core/objectives/loss.h"

namespace zorvane::core {

class SoftmaxCrossEntropyLoss : public Loss {
public:
    SoftmaxCrossEntropyLoss() = default;
    // label_smoothing in [0, 1); class_weight absent (every class weighs 1) or one
    // finite, non-negative weight per class, not all 0 (its count is checked against
    // the predictions' columns at every call). std::invalid_argument otherwise.
    SoftmaxCrossEntropyLoss(double label_smoothing,
                            const std::optional<std::vector<double>>& class_weight);

    float forward(Tensor* predictions, Tensor* targets) override;
    float forward_weighted(Tensor* predictions, Tensor* targets, const Matrix* weights) override;

    float label_smoothing() const { return label_smoothing_; }
    const std::vector<float>& class_weight() const { return class_weight_; }

private:
    // Without smoothing or class weights the loss keeps its original arithmetic;
    // everything else goes through one general pass.
    bool plain() const { return label_smoothing_ == 0.0f && class_weight_.empty(); }
    float forward_general(Tensor* predictions, Tensor* targets, const Matrix* weights) const;

    float label_smoothing_ = 0.0f;
    std::vector<float> class_weight_;
};

}  // namespace zorvane::core
