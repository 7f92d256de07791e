// The normalisation ops, each with an elementwise scale and shift of its layer.
//
// BatchNormOp normalises each column. In a training step it uses the batch's
// mean and biased variance, and moves the layer's running statistics towards the
// batch's (the running variance towards the unbiased variance); when it
// evaluates it uses the running statistics and changes nothing. LayerNormOp
// normalises each row over its columns, the same way in both modes. Their
// scratch is sized on first use and kept, so replays allocate nothing.
#pragma once

#include <initializer_list>
#include <utility>
#include <vector>

#include "autograd/op.h"
#include "autograd/tensor.h"

namespace zorvane::autograd::ops {

// Refuse what the normalisation layers cannot be built with; `who` starts the
// message.
void require_features(int features, const char* who);
void require_momentum(float momentum, const char* who);
void require_epsilon(float epsilon, const char* who);

class BatchNormOp : public Op {
public:
    // Every tensor but the input and output is its layer's, of shape (1, features).
    BatchNormOp(Tensor* input, Tensor* out, Tensor* scale, Tensor* shift, Tensor* running_mean,
                Tensor* running_var, float momentum, float epsilon);

    // Refuses an input whose width is not the layer's, tensors of the layer that no
    // longer have its shape, and a training step on fewer than two rows.
    void forward() override;
    void backward() override;
    OpDescription describe() const override {
        return {OpKind::batch_norm, input_, scale_, out_, epsilon_};
    }
    LayerTensors layer_tensors() const override {
        return {{scale_, shift_}, {running_mean_, running_var_}};
    }
    void evaluate_rows(const float* x, Index ldx, Index rows, float* out, Index ldo, Index first,
                       Index last) const override;

private:
    Tensor* input_;  // (m, features)
    Tensor* out_;    // (m, features)
    Tensor* scale_;
    Tensor* shift_;
    Tensor* running_mean_;
    Tensor* running_var_;
    float momentum_;
    float epsilon_;
    Index features_;
    std::vector<float> mean_;    // the last training forward's, per column
    std::vector<float> invstd_;  // likewise
    std::vector<double> sums_;   // two per column
    Index rows_ = 0;             // the last training forward's batch
    bool batch_statistics_ = false;  // whether the last forward was a training one
};

class LayerNormOp : public Op {
public:
    // scale and shift are the layer's, of shape (1, features).
    LayerNormOp(Tensor* input, Tensor* out, Tensor* scale, Tensor* shift, float epsilon);

    void forward() override;
    void backward() override;
    OpDescription describe() const override {
        return {OpKind::layer_norm, input_, scale_, out_, epsilon_};
    }
    LayerTensors layer_tensors() const override { return {{scale_, shift_}, {}}; }
    void evaluate_rows(const float* x, Index ldx, Index rows, float* out, Index ldo, Index first,
                       Index last) const override;

private:
    Tensor* input_;  // (m, features)
    Tensor* out_;    // (m, features)
    Tensor* scale_;
    Tensor* shift_;
    float epsilon_;
    Index features_;
    std::vector<float> mean_;    // per row of the last forward
    std::vector<float> invstd_;  // likewise
    std::vector<double> sums_;   // two per column
    Index rows_ = 0;             // the last forward's batch
};

// The checks both layers' forward passes and both ops make before they run:
// an input `features` wide and layer tensors of shape (1, features). `who`
// names the layer in the message.
void require_normalization_operands(const Matrix& input, Index features,
                                    std::initializer_list<std::pair<const char*, const Tensor*>>
                                        tensors,
                                    const char* who);

}  // namespace zorvane::autograd::ops
