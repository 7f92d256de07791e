// DenseChain: a recorded forward that is nothing but a chain of dense layers, each
// optionally followed by a ReLU, a leaky ReLU, a tanh or a logistic sigmoid,
// evaluated forward and backward in fewer passes over the rows than replaying its
// ops one by one. Each layer's product, bias and piecewise-linear activation
// become one product with its epilogue (a smooth activation takes one more pass);
// backward, the activation's derivative and the bias gradient's column sums take
// one pass, written over the layer's output gradient. The values match the
// replayed ops (a zero gradient may come out +0 where the ops give -0) and land in
// the same tensors: each layer's output tensor holds its values and gradient
// afterwards; the tensors between a product and its activation are no longer
// written.
#pragma once

#include <memory>
#include <vector>

#include "autograd/matrix.h"
#include "autograd/op.h"
#include "autograd/ops/matrix_product.h"
#include "autograd/tensor.h"

namespace zorvane::core {

using autograd::Tensor;

class DenseChain {
public:
    // The chain the ops record from `input` (which takes no gradient) to `output`,
    // or null when they record anything else (another op, a branch, a value read
    // twice).
    static std::unique_ptr<DenseChain> compile(
        const std::vector<std::shared_ptr<autograd::Op>>& ops, const Tensor* input, Tensor* output);

    // Whether the parameters still have the shapes the chain was compiled with; the
    // caller replays the ops otherwise, which reports what changed.
    bool shapes_hold() const;
    // Writes every layer's output, shaped for the input's rows as the ops shape
    // them; the last one is `output`.
    void forward();
    // From output's gradient (seeded by a loss) into the parameters' gradients,
    // which the caller has cleared.
    void backward();

private:
    enum class Smooth { none, tanh, sigmoid };
    struct Layer {
        Tensor* weights;
        Tensor* bias;  // null without one
        autograd::ops::Activation act;
        float alpha;
        Smooth smooth;  // applied after bias and act, which is then none
        Index inputs;
        Index outputs;
        Tensor* out;  // the layer's last recorded output
    };

    DenseChain(const Tensor* input, std::vector<Layer> layers);
    void derive_and_sum_bias(const Layer& layer);

    const Tensor* input_;
    std::vector<Layer> layers_;
    Matrix column_sums_;  // the bias gradient's sums, kept for replay
};

}  // namespace zorvane::core
