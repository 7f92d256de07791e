/*
 * Runs dropout on whole tensors for the tape and on blocks of rows for compiled inference. A
 * training forward draws a key, builds the mask from it and records the mask's shape. Backward
 * then follows what that last forward did, so the two must run as a pair.
 */
#include "autograd/ops/dropout_op.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "autograd/ops/op_shapes.h"
#include "kernels/dropout.h"
#include "kernels/engine_rng.h"
#include "kernels/join.h"

namespace zorvane::autograd::ops {

void require_dropout_probability(float p, const char* who) {
    // NaN fails both comparisons, so it falls through to the throw.
    if (p >= 0.0f && p <= 1.0f) return;
    throw std::invalid_argument(std::string(who) + ": p must be a probability in [0, 1], got " +
                                std::to_string(p) + ".");
}

DropoutOp::DropoutOp(Tensor* input, Tensor* out, float p, std::shared_ptr<kernels::EngineRng> keys)
    : input_(input), out_(out), p_(p), keys_(std::move(keys)) {
    require_dropout_probability(p, "DropoutOp");
}

void DropoutOp::forward() {
    const Matrix& x = input_->data;
    shape_output(*out_, x.rows(), x.cols());
    masked_ = training() && p_ > 0.0f;
    if (!masked_) {
        // An empty matrix may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (x.size() > 0) std::memcpy(out_->data.data(), x.data(), sizeof(float) * x.size());
        return;
    }
    std::uint64_t key = 0;
    {
        // The session covers just the two draws and ends before the mask is built. The first draw
        // fills the high half of the key: draws of 1 and 2 give 0x100000002.
        kernels::EngineRng::Session draw(keys_ ? *keys_ : kernels::engine_rng());
        key = static_cast<std::uint64_t>(draw.next()) << 32;
        key |= draw.next();
    }
    // Grown, never shrunk: a short last batch and the full ones after it reuse it.
    const auto count = static_cast<std::size_t>(x.size());
    if (kept_.size() < count) kept_.resize(count);
    mask_rows_ = x.rows();
    mask_cols_ = x.cols();
    kernels::dropout_forward(x.data(), kept_.data(), out_->data.data(), x.size(), key, p_);
}

void DropoutOp::backward() { backward(false); }

void DropoutOp::backward_assigning_input() { backward(true); }

void DropoutOp::backward(bool assign) {
    if (!input_->requires_grad) return;
    const char* context = "DropoutOp.backward";
    require_grad_matches(*input_, "the input", context);
    require_same_shape(out_->grad, "the output gradient", input_->data, "the input", context);
    const Matrix& g = out_->grad;
    // Tests masked_ rather than training(), since the mode may have been switched after the
    // forward.
    if (!masked_) {
        kernels::add_backward(g.data(), g.cols(), g.rows(), g.cols(), input_->grad.data(), g.cols(),
                              assign);
        return;
    }
    // The element count alone would not do: a 2 x 3 mask and a 3 x 2 input both have six elements.
    if (mask_rows_ != input_->data.rows() || mask_cols_ != input_->data.cols()) {
        throw std::runtime_error(
            std::string(context) + ": the input has shape " + shape_text(input_->data) +
            " but the forward pass drew a mask of " + shape_text(mask_rows_, mask_cols_) + ".");
    }
    kernels::dropout_backward(g.data(), kept_.data(), p_, input_->grad.data(), g.size(), assign);
}

void DropoutOp::evaluate_rows(const float* x, Index ldx, Index rows, float* out, Index ldo,
                              Index first, Index last) const {
    for (Index r = 0; r < rows; ++r) {
        std::memcpy(out + r * ldo + first, x + r * ldx + first, sizeof(float) * (last - first));
    }
}

}  // namespace zorvane::autograd::ops
