/*
 * Builds the normalisation layers from one-row tensors that each layer owns, and runs them. A
 * forward pass checks the input against those tensors, allocates an output with the input's row
 * count, and hands the op pointers to them, so the op works on the layer's own tensors and not on
 * copies.
 */
#include "layers/normalization_layers.h"

#include "autograd/ops/normalization_ops.h"

namespace zorvane::layers {

namespace {

using autograd::ops::require_normalization_operands;

// The constructors call this from their initialiser lists, so the feature count is checked here,
// ahead of the allocation and of their bodies. With features 3 and value 1 the result is the row
// [1, 1, 1].
Matrix filled(int features, float value, const char* who) {
    autograd::ops::require_features(features, who);
    Matrix m = make_matrix(1, features);
    m.setConstant(value);
    return m;
}

}  // namespace

// Scale 1 and shift 0 leave the normalised values as they are until training changes them. The
// flag is true for the trained tensors and false for the running statistics.
BatchNormLayer::BatchNormLayer(int features, float momentum, float epsilon)
    : scale_(filled(features, 1.0f, "BatchNormLayer"), true, this),
      shift_(filled(features, 0.0f, "BatchNormLayer"), true, this),
      running_mean_(filled(features, 0.0f, "BatchNormLayer"), false, this),
      running_var_(filled(features, 1.0f, "BatchNormLayer"), false, this),
      features_(features),
      momentum_(momentum),
      epsilon_(epsilon) {
    autograd::ops::require_momentum(momentum, "BatchNormLayer");
    autograd::ops::require_epsilon(epsilon, "BatchNormLayer");
}

Tensor* BatchNormLayer::forward(Tape* tape, Tensor* input) {
    require_normalization_operands(input->data, features(),
                                   {{"scale", &scale_},
                                    {"shift", &shift_},
                                    {"running mean", &running_mean_},
                                    {"running variance", &running_var_}},
                                   "BatchNormLayer");
    // The running statistics have no say here: with scale, shift and input all frozen, the output
    // is untracked even on a recording tape.
    const bool track =
        tape->record_ops() && (input->requires_grad || scale_.requires_grad || shift_.requires_grad);
    Tensor* out = tape->alloc_tensor(input->data.rows(), features(), track);
    // The scale's owner is this layer: a recorded op keeps it alive.
    core::run_op<autograd::ops::BatchNormOp>(*tape, {input, &scale_}, input, out, &scale_, &shift_,
                                             &running_mean_, &running_var_, momentum_, epsilon_);
    return out;
}

std::vector<Tensor*> BatchNormLayer::parameters() { return {&scale_, &shift_}; }

std::vector<Tensor*> BatchNormLayer::state() { return {&running_mean_, &running_var_}; }

// Must visit the same tensors in the same order as parameters(), so a change to one list belongs
// in both.
void BatchNormLayer::visit_parameters(ParameterVisitor& visitor) {
    visitor.visit(&scale_);
    visitor.visit(&shift_);
}

LayerNormLayer::LayerNormLayer(int features, float epsilon)
    : scale_(filled(features, 1.0f, "LayerNormLayer"), true, this),
      shift_(filled(features, 0.0f, "LayerNormLayer"), true, this),
      features_(features),
      epsilon_(epsilon) {
    autograd::ops::require_epsilon(epsilon, "LayerNormLayer");
}

Tensor* LayerNormLayer::forward(Tape* tape, Tensor* input) {
    require_normalization_operands(input->data, features(), {{"scale", &scale_}, {"shift", &shift_}},
                                   "LayerNormLayer");
    const bool track =
        tape->record_ops() && (input->requires_grad || scale_.requires_grad || shift_.requires_grad);
    Tensor* out = tape->alloc_tensor(input->data.rows(), features(), track);
    // Naming scale_ covers shift_ as well, since both have this layer as owner. The layer has to
    // be held by a shared_ptr for this to work; otherwise share_ownership() gives null and the
    // caller must keep the layer alive.
    core::run_op<autograd::ops::LayerNormOp>(*tape, {input, &scale_}, input, out, &scale_, &shift_,
                                             epsilon_);
    return out;
}

std::vector<Tensor*> LayerNormLayer::parameters() { return {&scale_, &shift_}; }

// Keep in step with parameters(), as in BatchNormLayer.
void LayerNormLayer::visit_parameters(ParameterVisitor& visitor) {
    visitor.visit(&scale_);
    visitor.visit(&shift_);
}

}  // namespace zorvane::layers
