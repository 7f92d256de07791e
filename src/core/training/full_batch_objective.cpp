#include "core/training/full_batch_objective.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "core/optimizers/flush_denormals.h"
#include "core/optimizers/optimizer.h"

namespace zorvane::core {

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
    if (sample_weight && !sample_weight->allFinite()) {
        throw std::runtime_error("sample_weight must hold finite values only.");
    }
    tape_ = std::make_shared<autograd::Tape>(true);
    input_tensor_ = tape_->push_tensor(X, false);
    target_tensor_ = tape_->push_tensor(y, false);
    if (sample_weight) {
        weight_tensor_ = tape_->push_tensor(*sample_weight, false);
        batch_weight_ = weight_tensor_->data.sum();
    } else {
        batch_weight_ = static_cast<float>(X.rows());
    }
    params_ = model_->parameters();
    for (const Tensor* p : params_) size_ += p->data.size();
    output_tensor_ = model_->forward(tape_.get(), input_tensor_);
    // Checks the output against the targets once, before any evaluation.
    require_matching_targets(*output_tensor_, *target_tensor_, "FullBatchObjective");
    chain_ = DenseChain::compile(tape_->ops(), input_tensor_, output_tensor_);
}

void FullBatchObjective::get_parameters(double* out) const {
    for (const Tensor* p : params_) {
        const float* d = p->data.data();
        const Index n = p->data.size();
        for (Index k = 0; k < n; ++k) *out++ = static_cast<double>(d[k]);
    }
}

double FullBatchObjective::loss_and_gradient(const double* flat, double* gradient) {
    if (running_.exchange(true)) {
        throw std::runtime_error(
            "FullBatchObjective is already evaluating: loss_and_gradient cannot be called from "
            "two threads at once.");
    }
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag.store(false); }
    } release{running_};
    // Near a solution most class probabilities underflow into the subnormal range,
    // and the products that carry them back through the network ran several times
    // slower on them (digits scaled to [0, 1]: 3.5 ms an evaluation instead of 1.1).
    const FlushDenormals flush;
    std::int64_t total = 0;
    for (const Tensor* p : params_) total += p->data.size();
    if (total != size_) {
        throw std::runtime_error(
            "FullBatchObjective: the model's parameters changed size since it was built.");
    }
    require_gradients_match(params_, "FullBatchObjective");
    const double* in = flat;
    for (Tensor* p : params_) {
        float* d = p->data.data();
        const Index n = p->data.size();
        for (Index k = 0; k < n; ++k) d[k] = static_cast<float>(in[k]);
        in += n;
        p->zero_grad();
    }
    // A changed parameter shape takes the replayed ops, which report it.
    const bool chained = chain_ && chain_->shapes_hold();
    if (chained) {
        output_tensor_->zero_grad();
        chain_->forward();
    } else {
        for (Tensor& t : tape_->tensors()) t.zero_grad();
        autograd::run_forward(tape_->ops());
    }
    const Matrix* weights = weight_tensor_ != nullptr ? &weight_tensor_->data : nullptr;
    float loss = loss_fn_->forward_weighted(output_tensor_, target_tensor_, weights);
    if (chained) {
        chain_->backward();
    } else {
        autograd::run_backward(tape_->ops());
    }
    if (regularizer_) loss = loss + regularizer_->apply_to_batch(params_, batch_weight_);
    double* out = gradient;
    for (const Tensor* p : params_) {
        const Index n = p->data.size();
        if (p->requires_grad) {
            const float* g = p->grad.data();
            for (Index k = 0; k < n; ++k) out[k] = static_cast<double>(g[k]);
        } else {
            for (Index k = 0; k < n; ++k) out[k] = 0.0;
        }
        out += n;
    }
    return static_cast<double>(loss);
}

}  // namespace zorvane::core
