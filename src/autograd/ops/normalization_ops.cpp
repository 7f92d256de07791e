/*
 * Runs batch and layer normalisation for the autograd graph: shape and range checks here,
 * arithmetic in the kernels. A training forward of BatchNormOp, or any forward of LayerNormOp,
 * leaves its statistics and row count in the op, and backward reads them back, so backward must
 * follow the forward it differentiates with the input unchanged. Both backward passes collect
 * their gradient pointers through checking helpers before the kernel runs, so a mismatch throws
 * before a gradient is written. The const evaluate_rows methods work on raw row buffers and leave
 * that kept state alone.
 */
#include "autograd/ops/normalization_ops.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include "autograd/ops/op_shapes.h"
#include "kernels/normalization.h"

namespace zorvane::autograd::ops {

namespace {

// A float as Python would show it: 1e-05 and nan rather than 0.000010 and -nan.
std::string number_text(float value) {
    if (std::isnan(value)) return "nan";
    std::ostringstream text;
    // The stream's default format keeps six significant digits and drops trailing zeros, so 0.1f
    // prints as 0.1.
    text << value;
    return text.str();
}

// Adds the closing full stop itself, so callers pass `what` without one. Bad settings throw
// invalid_argument, while the shape checks below throw runtime_error.
[[noreturn]] void refuse(const char* who, const std::string& what) {
    throw std::invalid_argument(std::string(who) + ": " + what + ".");
}

// The gradient a parameter takes, or null when it takes none.
float* gradient_of(Tensor& parameter, const char* what, const char* context) {
    if (!parameter.requires_grad) return nullptr;
    require_grad_matches(parameter, what, context);
    return parameter.grad.data();
}

// The output gradient and the input must still have the shape of the forward
// pass that kept its statistics; the input's gradient too, where it takes one.
float* input_gradient(const Tensor& out, Tensor& input, Index rows, Index features,
                      const char* context) {
    // Together the two checks tie three shapes: output gradient to input, and input to the kept
    // pass. After a forward on (32, 8), an input since resized to (16, 8) is refused even if the
    // output gradient was resized with it.
    require_same_shape(out.grad, "the output gradient", input.data, "the input", context);
    if (input.data.rows() != rows || input.data.cols() != features) {
        throw std::runtime_error(std::string(context) + ": the input has shape " +
                                 shape_text(input.data) + " but the forward pass normalised " +
                                 shape_text(rows, features) + ".");
    }
    // Comes after the shape checks because the kernel reads the input's data even when only the
    // scale or shift takes a gradient.
    if (!input.requires_grad) return nullptr;
    require_grad_matches(input, "the input", context);
    return input.grad.data();
}

}  // namespace

void require_features(int features, const char* who) {
    if (features >= 1) return;
    refuse(who, "features must be at least 1, got " + std::to_string(features));
}

// Both ends of the range are accepted. NaN fails both comparisons and so falls through to the
// refusal.
void require_momentum(float momentum, const char* who) {
    if (momentum >= 0.0f && momentum <= 1.0f) return;
    refuse(who, "momentum must be in [0, 1], got " + number_text(momentum));
}

void require_epsilon(float epsilon, const char* who) {
    // Zero and NaN fail the first test; positive infinity passes it and needs the second.
    if (epsilon > 0.0f && std::isfinite(epsilon)) return;
    refuse(who, "epsilon must be a positive finite number, got " + number_text(epsilon));
}

// Checks the input's width first, then the tensors in list order, and throws at the first
// mismatch. The input's row count is left to the caller.
void require_normalization_operands(
    const Matrix& input, Index features,
    std::initializer_list<std::pair<const char*, const Tensor*>> tensors, const char* who) {
    if (input.cols() != features) {
        throw std::runtime_error(std::string(who) + " expects inputs with " +
                                 std::to_string(features) + " columns, got an input of shape " +
                                 shape_text(input) + ".");
    }
    for (const auto& [name, tensor] : tensors) {
        const Matrix& m = tensor->data;
        if (m.rows() == 1 && m.cols() == features) continue;
        throw std::runtime_error(std::string(who) + " " + name + " must have shape " +
                                 shape_text(1, features) + ", got " + shape_text(m) + ".");
    }
}

// The width is read once, from the scale, so later checks measure the input and every layer tensor
// against the width at construction.
BatchNormOp::BatchNormOp(Tensor* input, Tensor* out, Tensor* scale, Tensor* shift,
                         Tensor* running_mean, Tensor* running_var, float momentum, float epsilon)
    : input_(input),
      out_(out),
      scale_(scale),
      shift_(shift),
      running_mean_(running_mean),
      running_var_(running_var),
      momentum_(momentum),
      epsilon_(epsilon),
      features_(scale->data.cols()) {
    require_momentum(momentum, "BatchNormOp");
    require_epsilon(epsilon, "BatchNormOp");
}

void BatchNormOp::forward() {
    const Matrix& x = input_->data;
    require_normalization_operands(x, features_,
                                   {{"scale", scale_},
                                    {"shift", shift_},
                                    {"running mean", running_mean_},
                                    {"running variance", running_var_}},
                                   "BatchNormLayer");
    const Index rows = x.rows();
    // The running variance moves towards the unbiased variance, which divides by rows - 1, and
    // that is 0 for a single row. Evaluation uses the running statistics, so it accepts one row.
    if (training() && rows < 2) {
        throw std::runtime_error(
            "BatchNormLayer: expected more than 1 value per channel when training, got an input "
            "of shape " +
            shape_text(x) +
            ": a training step normalises each column by its batch's mean and variance, which "
            "take at least 2 rows. Train on batches of 2 rows or more (drop_last=True drops a "
            "short last batch).");
    }
    shape_output(*out_, rows, features_);
    // Remembers the mode of this pass, since training() may answer differently by the time
    // backward runs.
    batch_statistics_ = training();
    if (!batch_statistics_) {
        evaluate_rows(x.data(), features_, rows, out_->data.data(), features_, 0, features_);
        return;
    }
    const auto n = static_cast<std::size_t>(features_);
    // The width is fixed, so this sizes the scratch once: for 3 features, 3 means, 3 inverse
    // deviations and 6 sums. It must precede the data() calls below, because assign can move the
    // storage.
    if (mean_.size() != n) {
        mean_.assign(n, 0.0f);
        invstd_.assign(n, 0.0f);
        sums_.assign(2 * n, 0.0);
    }
    rows_ = rows;
    const kernels::BatchNormColumns columns{scale_->data.data(),        shift_->data.data(),
                                            running_mean_->data.data(), running_var_->data.data(),
                                            mean_.data(),               invstd_.data(),
                                            sums_.data()};
    // Also updates the running mean and variance in place, so replaying a training forward moves
    // them again.
    kernels::batch_norm_forward(x.data(), features_, rows, 0, features_, epsilon_, momentum_,
                                columns, out_->data.data(), features_);
}

void BatchNormOp::backward() {
    const char* context = "BatchNormOp.backward";
    // The flag starts false, so this also refuses a backward with no forward before it.
    if (!batch_statistics_) {
        throw std::logic_error(std::string(context) +
                               ": the last forward pass evaluated; only a training step's "
                               "forward keeps what backward needs.");
    }
    require_normalization_operands(input_->data, features_, {{"scale", scale_}, {"shift", shift_}},
                                   context);
    float* dx = input_gradient(*out_, *input_, rows_, features_, context);
    float* scale_grad = gradient_of(*scale_, "the scale", context);
    float* shift_grad = gradient_of(*shift_, "the shift", context);
    // The running statistics are null because the gradient depends on the batch's own mean and
    // variance, kept by forward.
    const kernels::BatchNormColumns columns{scale_->data.data(), shift_->data.data(), nullptr,
                                            nullptr,             mean_.data(),        invstd_.data(),
                                            sums_.data()};
    const Matrix& g = out_->grad;
    kernels::batch_norm_backward(g.data(), features_, input_->data.data(), features_, rows_, 0,
                                 features_, columns, scale_grad, shift_grad, dx, features_);
}

// Normalises with the running statistics and writes no member. It checks no shapes, so the caller
// must have done so.
void BatchNormOp::evaluate_rows(const float* x, Index ldx, Index rows, float* out, Index ldo,
                                Index first, Index last) const {
    kernels::batch_norm_evaluate(x, ldx, rows, first, last, scale_->data.data(),
                                 shift_->data.data(), running_mean_->data.data(),
                                 running_var_->data.data(), epsilon_, out, ldo);
}

LayerNormOp::LayerNormOp(Tensor* input, Tensor* out, Tensor* scale, Tensor* shift, float epsilon)
    : input_(input),
      out_(out),
      scale_(scale),
      shift_(shift),
      epsilon_(epsilon),
      features_(scale->data.cols()) {
    require_epsilon(epsilon, "LayerNormOp");
}

void LayerNormOp::forward() {
    const Matrix& x = input_->data;
    // No minimum row count is needed: each row supplies its own statistics, so a batch of one
    // works in training too.
    require_normalization_operands(x, features_, {{"scale", scale_}, {"shift", shift_}},
                                   "LayerNormLayer");
    const Index rows = x.rows();
    shape_output(*out_, rows, features_);
    // Grown, never shrunk: a short last batch and the full ones after it reuse it.
    const auto count = static_cast<std::size_t>(rows);
    if (mean_.size() < count) {
        mean_.resize(count);
        invstd_.resize(count);
    }
    // After a batch of 64 and then one of 10, the vectors still hold 64 entries, so backward must
    // go by this count and not by their size.
    rows_ = rows;
    kernels::layer_norm_forward(x.data(), features_, rows, features_, 0, features_,
                                scale_->data.data(), shift_->data.data(), epsilon_,
                                out_->data.data(), features_, mean_.data(), invstd_.data());
}

// Needs no mode check, as forward keeps its statistics in both modes. Before any forward the kept
// row count is 0, so an input with rows is refused.
void LayerNormOp::backward() {
    const char* context = "LayerNormOp.backward";
    require_normalization_operands(input_->data, features_, {{"scale", scale_}, {"shift", shift_}},
                                   context);
    float* dx = input_gradient(*out_, *input_, rows_, features_, context);
    float* scale_grad = gradient_of(*scale_, "the scale", context);
    float* shift_grad = gradient_of(*shift_, "the shift", context);
    // Sized here because only backward uses the sums; an op that only runs forward never allocates
    // them.
    if (sums_.size() != 2 * static_cast<std::size_t>(features_)) sums_.assign(2 * features_, 0.0);
    const Matrix& g = out_->grad;
    kernels::layer_norm_backward(g.data(), features_, input_->data.data(), features_, rows_,
                                 features_, scale_->data.data(), mean_.data(), invstd_.data(),
                                 sums_.data(), scale_grad, shift_grad, dx, features_);
}

void LayerNormOp::evaluate_rows(const float* x, Index ldx, Index rows, float* out, Index ldo,
                                Index first, Index last) const {
    // The full width is passed beside the column range because a row's mean and variance span all
    // its columns, even when only some are wanted. The null pointers mean no statistics are kept,
    // so those of the last forward stay valid for backward.
    kernels::layer_norm_forward(x, ldx, rows, features_, first, last, scale_->data.data(),
                                shift_->data.data(), epsilon_, out, ldo, nullptr, nullptr);
}

}  // namespace zorvane::autograd::ops
