// FullBatchObjective: the training loss and its gradient over a whole data set, as
// a function of one flat parameter vector, for quasi-Newton solvers such as
// L-BFGS. The model's forward is traced once, on all rows, at construction; every
// evaluation copies the flat vector into the parameters and replays the recorded
// ops forward and backward, without calling the model's forward again and
// without allocating.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "autograd/tape.h"
#include "core/objectives/loss.h"
#include "core/objectives/regularizer.h"
#include "core/training/training_replay.h"
#include "layers/layer.h"

namespace zorvane::core {

class FullBatchObjective {
public:
    // `regularizer` may be empty. `sample_weight`, when given, is one column with a
    // row per sample.
    FullBatchObjective(std::shared_ptr<Layer> model, std::shared_ptr<Loss> loss_fn,
                       std::shared_ptr<Regularizer> regularizer, const Matrix& X, const Matrix& y,
                       std::optional<Matrix> sample_weight);

    // Parameters in the model's parameters() order, each in row-major order. A
    // tensor listed twice (a layer the model uses twice) is one variable, at its
    // first position.
    std::int64_t size() const { return size_; }
    // Writes size() values; refuses parameters that changed size since construction.
    void get_parameters(double* out) const;
    // Sets the parameters from `flat` (size() values) and returns the loss with
    // penalty; writes the gradient, in the same order, into `gradient`.
    double loss_and_gradient(const double* flat, double* gradient);

    // Tells the replays which tensors Python can still reach (see TrainingReplay).
    void set_visibility_probe(VisibilityProbe probe) { probe_ = std::move(probe); }
    // The replay, after deciding the path the next evaluation takes.
    const TrainingReplay& inspect_replay();
    const std::shared_ptr<Layer>& model() const { return model_; }

private:
    // Refuses parameters (or their gradients) whose sizes no longer add up to size().
    void require_unchanged_sizes(bool gradients) const;

    std::shared_ptr<Layer> model_;
    std::shared_ptr<Loss> loss_fn_;
    std::shared_ptr<Regularizer> regularizer_;  // may be empty
    std::shared_ptr<autograd::Tape> tape_;
    Tensor* input_tensor_ = nullptr;
    Tensor* target_tensor_ = nullptr;
    Tensor* weight_tensor_ = nullptr;  // null without sample weights
    Tensor* output_tensor_ = nullptr;
    std::unique_ptr<TrainingReplay> replay_;
    VisibilityProbe probe_;
    std::vector<Tensor*> params_;
    std::vector<std::size_t> variables_;  // first_positions(params_): the flat vector's tensors
    // The regularizer's penalised_positions(params_), worked out at the first
    // evaluation (when a penalty refuses the model, every evaluation says so).
    std::optional<std::vector<std::size_t>> penalised_;
    std::int64_t size_ = 0;
    float batch_weight_ = 0.0f;  // rows, or the sum of the sample weights
    // Set while an evaluation runs: a second thread (the interpreter lock is
    // released) would otherwise write the same tensors at the same time.
    std::atomic<bool> running_{false};
};

}  // namespace zorvane::core
