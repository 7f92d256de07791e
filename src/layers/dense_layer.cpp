/*
 * Builds a seeded weight matrix and a zero bias, then computes the layer's output in two recorded
 * steps: the product, then the added bias. Both ops read the tensors inside the layer, so forward
 * passes share them and see whatever values they hold at that time.
 */
#include "layers/dense_layer.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "autograd/ops/add_bias_op.h"
#include "autograd/ops/matmul_op.h"
#include "kernels/engine_rng.h"

namespace zorvane::layers {

namespace {

// Refuses negative sizes while the members are still being initialised, before any matrix is made.
// Zero is allowed and gives an empty matrix.
Matrix zeros_checked(int rows, int cols) {
    if (rows < 0 || cols < 0) {
        throw std::runtime_error(
            "DenseLayer dimensions must be non-negative, got input_dim=" + std::to_string(rows) +
            ", output_dim=" + std::to_string(cols) + ".");
    }
    Matrix m = make_matrix(rows, cols);
    m.setZero();
    return m;
}

}  // namespace

DenseLayer::DenseLayer(int input_dim, int output_dim)
    : weights_(zeros_checked(input_dim, output_dim), true, this),
      bias_(zeros_checked(1, output_dim), true, this) {
    // Every step below is a separate 32-bit operation so seeded weights are exact.
    const float fan_sum = static_cast<float>(static_cast<std::int64_t>(input_dim) + output_dim);
    // For 4 inputs and 2 outputs fan_sum is 6, so limit is 1 and span is 2. With both sizes 0 the
    // limit is infinite, but count is 0 and no weight is written.
    const float limit = std::sqrt(6.0f / fan_sum);
    const float low = -limit;
    const float span = limit - low;
    constexpr float kTwoToMinus24 = 5.9604645e-08f;

    kernels::EngineRng::Session rng = kernels::engine_rng().session();
    float* w = weights_.data.data();
    const Index count = weights_.data.size();
    for (Index k = 0; k < count; ++k) {
        // Shifting 8 bits off a 32-bit draw leaves 24, which a float holds exactly, so u lies in
        // [0, 1).
        const float u = static_cast<float>(rng.next() >> 8) * kTwoToMinus24;
        w[k] = u * span + low;
    }
}

// The layer must be owned by a std::shared_ptr, or shared_from_this throws.
Tensor* DenseLayer::forward(Tape* tape, Tensor* input) {
    if (input->data.cols() != weights_.data.rows()) {
        throw std::runtime_error(
            "DenseLayer expects inputs with " + std::to_string(weights_.data.rows()) +
            " columns, got an input of shape " + shape_text(input->data) + ".");
    }
    // parameters() hands out pointers to the tensors, so the bias may have changed shape since
    // construction.
    if (bias_.data.rows() != 1 || bias_.data.cols() != weights_.data.cols()) {
        throw std::runtime_error("DenseLayer bias must have shape " +
                                 shape_text(1, weights_.data.cols()) + ", got " +
                                 shape_text(bias_.data) + ".");
    }
    const bool record = tape->record_ops();
    // Recorded ops point into this layer, so they hold a share of it.
    std::shared_ptr<const void> owner = shared_from_this();

    const bool product_tracks = record && (input->requires_grad || weights_.requires_grad);
    Tensor* product = tape->alloc_tensor(input->data.rows(), weights_.data.cols(), product_tracks);
    core::run_op<autograd::ops::MatMulOp>(*tape, {input}, input, &weights_, product, owner);

    const bool out_tracks = record && (product->requires_grad || bias_.requires_grad);
    Tensor* out = tape->alloc_tensor(product->data.rows(), bias_.data.cols(), out_tracks);
    core::run_op<autograd::ops::AddBiasOp>(*tape, {}, product, &bias_, out, std::move(owner));
    return out;
}

std::vector<Tensor*> DenseLayer::parameters() { return {&weights_, &bias_}; }

void DenseLayer::visit_parameters(ParameterVisitor& visitor) {
    visitor.visit(&weights_);
    visitor.visit(&bias_);
}

}  // namespace zorvane::layers
