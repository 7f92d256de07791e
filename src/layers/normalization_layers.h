// The normalisation layers, each with an elementwise scale (initially 1) and
// shift (initially 0) as its parameters, in that order. BatchNormLayer normalises
// each column by the batch's statistics in a training step and by its running
// statistics, its saved but untrained state, when the runtime evaluates;
// LayerNormLayer normalises each row over its columns. Each forward pass builds
// one op (normalization_ops.h).
#pragma once

#include "layers/layer.h"

namespace zorvane::layers {

using autograd::Tape;
using autograd::Tensor;

class BatchNormLayer : public core::Layer {
public:
    // features >= 1, momentum in [0, 1], epsilon > 0 (finite), else
    // std::invalid_argument. Running mean 0, running variance 1.
    BatchNormLayer(int features, float momentum, float epsilon);

    Tensor* forward(Tape* tape, Tensor* input) override;
    std::vector<Tensor*> parameters() override;  // scale, then shift
    std::vector<Tensor*> state() override;       // running mean, then running variance
    void visit_parameters(ParameterVisitor& visitor) override;

    int features() const { return features_; }
    float momentum() const { return momentum_; }
    float epsilon() const { return epsilon_; }
    Matrix running_mean() const { return running_mean_.data; }
    Matrix running_var() const { return running_var_.data; }

private:
    Tensor scale_;         // (1, features)
    Tensor shift_;         // (1, features)
    Tensor running_mean_;  // (1, features)
    Tensor running_var_;   // (1, features)
    int features_;
    float momentum_;
    float epsilon_;
};

class LayerNormLayer : public core::Layer {
public:
    // features >= 1, epsilon > 0 (finite), else std::invalid_argument.
    LayerNormLayer(int features, float epsilon);

    Tensor* forward(Tape* tape, Tensor* input) override;
    std::vector<Tensor*> parameters() override;  // scale, then shift
    void visit_parameters(ParameterVisitor& visitor) override;

    int features() const { return features_; }
    float epsilon() const { return epsilon_; }

private:
    Tensor scale_;  // (1, features)
    Tensor shift_;  // (1, features)
    int features_;
    float epsilon_;
};

}  // namespace zorvane::layers
