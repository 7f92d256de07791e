/*
 * Evaluates a model's loss and gradient at a given flat parameter vector by replaying ops that
 * were recorded once. The constructor puts the data on a tape, traces the forward and works out
 * which parameter tensors make up the flat vector. Each evaluation then writes the vector into
 * those tensors, replays forward and backward, adds the penalty and copies the gradients out. The
 * tensors are the model's own, so an evaluation leaves the model at the point it was given. One
 * flag keeps evaluations and inspections from overlapping.
 */
#include "core/training/full_batch_objective.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "core/optimizers/optimizer.h"
#include "kernels/flush_denormals.h"

namespace zorvane::core {

namespace {

// Marks an evaluation as running; a second thread (the interpreter lock is
// released) would otherwise write the same tensors at the same time.
class Running {
public:
    explicit Running(std::atomic<bool>& flag) : flag_(flag) {
        // exchange sets the flag and reads its old value in one step. When it throws, this object
        // was never fully built, so its destructor does not run and the flag stays with the
        // evaluation that holds it.
        if (flag_.exchange(true)) {
            throw std::runtime_error(
                "FullBatchObjective is already evaluating: loss_and_gradient cannot be called "
                "from two threads at once.");
        }
    }
    ~Running() { flag_.store(false); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

private:
    std::atomic<bool>& flag_;
};

}  // namespace

FullBatchObjective::FullBatchObjective(std::shared_ptr<Layer> model, std::shared_ptr<Loss> loss_fn,
                                       std::shared_ptr<Regularizer> regularizer, const Matrix& X,
                                       const Matrix& y, std::optional<Matrix> sample_weight)
    : model_(std::move(model)), loss_fn_(std::move(loss_fn)), regularizer_(std::move(regularizer)) {
    if (!model_ || !loss_fn_) {
        throw std::runtime_error("FullBatchObjective needs a model and a loss function.");
    }
    if (X.rows() != y.rows()) {
        throw std::runtime_error("Features and Targets must have same row count.");
    }
    if (sample_weight && (sample_weight->rows() != X.rows() || sample_weight->cols() != 1)) {
        throw std::runtime_error("sample_weight must have one value per row: got shape " +
                                 shape_text(*sample_weight) + " for " + std::to_string(X.rows()) +
                                 " rows.");
    }
    // One NaN or infinite weight would make the sum in batch_weight_ non-finite too.
    if (sample_weight && !sample_weight->allFinite()) {
        throw std::runtime_error("sample_weight must hold finite values only.");
    }
    tape_ = std::make_shared<autograd::Tape>(true);
    input_tensor_ = tape_->push_tensor(X, false);
    target_tensor_ = tape_->push_tensor(y, false);
    if (sample_weight) {
        weight_tensor_ = tape_->push_tensor(*sample_weight, false);
        // Weights 1, 1 and 0.5 weigh 2.5 where three unweighted rows weigh 3.
        batch_weight_ = weight_tensor_->data.sum();
    } else {
        batch_weight_ = static_cast<float>(X.rows());
    }
    // Filled before the trace, because the lambda given to trace_forward reads params_.
    params_ = model_->parameters();
    variables_ = first_positions(params_);
    // A list of W (4x3), b (1x3) and W again counts W once: 12 + 3 = 15 values.
    for (const std::size_t i : variables_) size_ += params_[i]->data.size();
    const Trace trace = trace_forward(*model_, tape_, input_tensor_, [&] {
        return std::vector<const Tensor*>(params_.begin(), params_.end());
    });
    output_tensor_ = trace.output;
    // Checks the output against the targets once, before any evaluation.
    require_matching_targets(*output_tensor_, *target_tensor_, "FullBatchObjective");
    replay_ = std::make_unique<TrainingReplay>(trace);
}

void FullBatchObjective::require_unchanged_sizes(bool gradients) const {
    // The total bounds how far the copy loops walk through the caller's arrays, which hold size()
    // values. A gradient whose shape differs from its parameter sets the total to -1, which size_
    // cannot equal, so both kinds of change end in the same error.
    std::int64_t total = 0;
    for (const std::size_t i : variables_) {
        const Tensor* p = params_[i];
        total += p->data.size();
        if (gradients && p->requires_grad && !same_shape(p->grad, p->data)) total = -1;
        if (total < 0) break;
    }
    if (total == size_) return;
    throw std::runtime_error(
        "FullBatchObjective: the model's parameters changed size since it was built" +
        std::string(gradients ? " (or during the evaluation)" : "") +
        "; build a new objective for the model as it is now.");
}

const TrainingReplay& FullBatchObjective::inspect_replay() {
    const Running running(running_);
    replay_->prepare(&probe_);
    replay_->begin(false);
    return *replay_;
}

void FullBatchObjective::get_parameters(double* out) const {
    require_unchanged_sizes(false);
    for (const std::size_t i : variables_) {
        const Tensor* p = params_[i];
        const float* d = p->data.data();
        const Index n = p->data.size();
        // out runs on from one tensor to the next, so the values lie end to end. Widening float to
        // double is exact.
        for (Index k = 0; k < n; ++k) *out++ = static_cast<double>(d[k]);
    }
}

double FullBatchObjective::loss_and_gradient(const double* flat, double* gradient) {
    const Running running(running_);
    // Near a solution most class probabilities underflow into the subnormal range,
    // and the products that carry them back through the network ran several times
    // slower on them (digits scaled to [0, 1]: 3.5 ms an evaluation instead of 1.1).
    const kernels::FlushDenormals flush;
    // Checked before the first write, so a refusal here leaves the parameters at their previous
    // values.
    require_unchanged_sizes(false);
    require_gradients_match(params_, "FullBatchObjective");
    replay_->prepare(&probe_);
    const double* in = flat;
    for (const std::size_t i : variables_) {
        Tensor* p = params_[i];
        float* d = p->data.data();
        const Index n = p->data.size();
        // Narrowing rounds each value to the nearest float, so the loss belongs to the rounded
        // point and get_parameters may differ from flat in the last digits.
        for (Index k = 0; k < n; ++k) d[k] = static_cast<float>(in[k]);
        in += n;
        p->zero_grad();
    }
    // A changed parameter shape takes the replayed ops, which report it.
    replay_->begin(true);
    replay_->forward();
    const Matrix* weights = weight_tensor_ != nullptr ? &weight_tensor_->data : nullptr;
    // Must stand between forward and backward: it reads the replayed output and leaves the loss
    // gradient that backward starts from.
    float loss = loss_fn_->forward_weighted(output_tensor_, target_tensor_, weights);
    replay_->backward();
    if (regularizer_) {
        if (!penalised_) penalised_ = regularizer_->penalised_positions(params_);
        // Follows backward and precedes the copy below, so that the gradient handed out includes
        // the penalty's share.
        loss = loss + regularizer_->apply_to_batch(params_, *penalised_, batch_weight_);
    }
    // A Python op may have resized a parameter while the ops ran.
    require_unchanged_sizes(true);
    double* out = gradient;
    for (const std::size_t i : variables_) {
        const Tensor* p = params_[i];
        const Index n = p->data.size();
        if (p->requires_grad) {
            const float* g = p->grad.data();
            for (Index k = 0; k < n; ++k) out[k] = static_cast<double>(g[k]);
        } else {
            // A frozen parameter keeps its slots in the vector, with zero gradient, so that later
            // tensors stay at the same offsets as in flat.
            for (Index k = 0; k < n; ++k) out[k] = 0.0;
        }
        out += n;
    }
    return static_cast<double>(loss);
}

}  // namespace zorvane::core
