/*
 * Recognises a recorded op list that is one straight chain of dense layers, and runs it with a
 * single product call per layer. compile walks the ops in order and gives up with null at the
 * first that does not fit. A caller then checks shapes_hold, runs forward, has a loss seed the
 * last output's gradient and runs backward, which relies on the outputs forward left in place. The
 * layers hold raw tensor pointers, so the tensors must outlive the chain.
 */
#include "core/training/dense_chain.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "autograd/ops/activation_ops.h"
#include "autograd/ops/add_bias_op.h"
#include "autograd/ops/matmul_op.h"
#include "autograd/ops/op_shapes.h"
#include "autograd/ops/smooth_activation_ops.h"

namespace zorvane::core {

using autograd::ops::Activation;

namespace {

// A gradient that was not allocated fails too, unless the tensor itself is empty, so the loops
// below can index grad with the dimensions of data.
bool has_gradient_of_its_shape(const Tensor& t) {
    return t.requires_grad && t.grad.rows() == t.data.rows() && t.grad.cols() == t.data.cols();
}

}  // namespace

std::unique_ptr<DenseChain> DenseChain::compile(
    const std::vector<std::shared_ptr<autograd::Op>>& ops, const Tensor* input, Tensor* output) {
    using autograd::ops::AddBiasOp;
    using autograd::ops::LeakyReLUOp;
    using autograd::ops::MatMulOp;
    using autograd::ops::ReLUOp;
    using autograd::ops::SigmoidOp;
    using autograd::ops::TanhOp;

    // The input's gradient is not computed.
    if (input->requires_grad) return nullptr;
    // Filled from all the ops before matching starts, so a weight that is the output of a later op
    // is refused as well.
    std::unordered_set<const Tensor*> computed{input};
    for (const auto& op : ops) {
        if (auto* mm = dynamic_cast<const MatMulOp*>(op.get())) computed.insert(mm->out());
        if (auto* ab = dynamic_cast<const AddBiasOp*>(op.get())) computed.insert(ab->out());
        if (auto* re = dynamic_cast<const ReLUOp*>(op.get())) computed.insert(re->out());
        if (auto* lr = dynamic_cast<const LeakyReLUOp*>(op.get())) computed.insert(lr->out());
        if (auto* th = dynamic_cast<const TanhOp*>(op.get())) computed.insert(th->out());
        if (auto* sg = dynamic_cast<const SigmoidOp*>(op.get())) computed.insert(sg->out());
    }
    // A parameter is a tensor no op computes, with a gradient to fill.
    auto parameter = [&](const Tensor* t) {
        // A computed tensor used as a weight would need its gradient passed on to the op that made
        // it, and backward has no such path.
        return computed.count(t) == 0 && has_gradient_of_its_shape(*t);
    };
    // Past the end this gives null, and dynamic_cast of null is null, so the lookups of an
    // optional bias or activation need no bounds check of their own.
    auto op_at = [&](std::size_t i) { return i < ops.size() ? ops[i].get() : nullptr; };

    std::vector<Layer> layers;
    const Tensor* current = input;
    for (std::size_t i = 0; i < ops.size();) {
        auto* mm = dynamic_cast<MatMulOp*>(op_at(i++));
        // The left operand must be the previous layer's output; this is what rules out branches
        // and values read twice.
        if (mm == nullptr || mm->a() != current || !parameter(mm->b())) return nullptr;
        // out starts at the product and moves on as a bias and an activation are matched. MatMul,
        // AddBias, ReLU thus make one layer and advance i by 3.
        Layer layer{mm->b(),
                    nullptr,
                    Activation::none,
                    0.0f,
                    Smooth::none,
                    mm->b()->data.rows(),
                    mm->b()->data.cols(),
                    mm->out()};
        // An op that does not read layer.out stays unconsumed; the next turn of the loop then
        // expects a MatMul there and returns null for anything else.
        if (auto* ab = dynamic_cast<AddBiasOp*>(op_at(i));
            ab != nullptr && ab->input() == layer.out) {
            if (!parameter(ab->bias())) return nullptr;
            layer.bias = ab->bias();
            layer.out = ab->out();
            ++i;
        }
        if (auto* re = dynamic_cast<ReLUOp*>(op_at(i)); re != nullptr && re->input() == layer.out) {
            layer.act = Activation::relu;
            layer.out = re->out();
            ++i;
        } else if (auto* lr = dynamic_cast<LeakyReLUOp*>(op_at(i));
                   lr != nullptr && lr->input() == layer.out) {
            // Backward reads the mask from the output, which shows the input's sign
            // only for a slope of 0 or more.
            if (!(lr->alpha() >= 0.0f)) return nullptr;
            layer.act = Activation::leaky_relu;
            layer.alpha = lr->alpha();
            layer.out = lr->out();
            ++i;
        } else if (auto* th = dynamic_cast<TanhOp*>(op_at(i));
                   th != nullptr && th->input() == layer.out) {
            layer.smooth = Smooth::tanh;
            layer.out = th->out();
            ++i;
        } else if (auto* sg = dynamic_cast<SigmoidOp*>(op_at(i));
                   sg != nullptr && sg->input() == layer.out) {
            layer.smooth = Smooth::sigmoid;
            layer.out = sg->out();
            ++i;
        }
        // Only the layer's final tensor needs a gradient buffer, since backward writes none for
        // the tensors inside a layer.
        if (!has_gradient_of_its_shape(*layer.out)) return nullptr;
        layers.push_back(layer);
        current = layer.out;
    }
    // The chain has to end at the very tensor the loss reads, or backward would start from a
    // gradient nobody seeded.
    if (layers.empty() || current != output) return nullptr;
    // make_unique cannot reach the private constructor.
    return std::unique_ptr<DenseChain>(new DenseChain(input, std::move(layers)));
}

DenseChain::DenseChain(const Tensor* input, std::vector<Layer> layers)
    : input_(input), layers_(std::move(layers)) {
    // One row serves all layers: outputs of 64, 128 and 10 give 128 columns, of which each layer
    // uses its first ones.
    Index widest = 0;
    for (const Layer& layer : layers_) widest = std::max(widest, layer.outputs);
    column_sums_.resize(1, widest);
}

// Follows the width along the chain: 20 input columns need weights of 20 rows, and if those have
// 64 columns the next weights need 64 rows. The row count of the input is free to change between
// batches.
bool DenseChain::shapes_hold() const {
    if (input_->requires_grad) return false;  // its gradient is the ops' to compute
    Index width = input_->data.cols();
    for (const Layer& layer : layers_) {
        const Matrix& w = layer.weights->data;
        if (w.rows() != width || w.rows() != layer.inputs || w.cols() != layer.outputs ||
            !has_gradient_of_its_shape(*layer.weights)) {
            return false;
        }
        if (layer.bias != nullptr &&
            (layer.bias->data.rows() != 1 || layer.bias->data.cols() != layer.outputs ||
             !has_gradient_of_its_shape(*layer.bias))) {
            return false;
        }
        // Python may have set a tensor's gradient to another shape than its values.
        if (!has_gradient_of_its_shape(*layer.out)) return false;
        width = layer.outputs;
    }
    return true;
}

void DenseChain::forward() {
    const Matrix* in = &input_->data;
    for (const Layer& layer : layers_) {
        // Rows come from the current input, so a shorter batch reshapes the outputs one after
        // another down the chain.
        autograd::ops::shape_output(*layer.out, in->rows(), layer.outputs);
        const float* bias = layer.bias != nullptr ? layer.bias->data.data() : nullptr;
        Matrix& out = layer.out->data;
        autograd::ops::product_bias_activation(*in, layer.weights->data, bias, layer.act,
                                               layer.alpha, out);
        // The activation ops' own functions, over the whole matrix as they apply them.
        if (layer.smooth == Smooth::tanh) {
            // Source and destination are the same buffer: the value before the activation is lost,
            // which is why the derivatives are computed from the output.
            autograd::ops::tanh_values(out.data(), out.data(), out.size());
        } else if (layer.smooth == Smooth::sigmoid) {
            autograd::ops::sigmoid_values(out.data(), out.data(), out.size());
        }
        in = &out;
    }
}

void DenseChain::derive_and_sum_bias(const Layer& layer) {
    Matrix& g = layer.out->grad;
    const Matrix& y = layer.out->data;
    const Index rows = g.rows(), n = g.cols();
    float* sums = column_sums_.data();
    const bool bias = layer.bias != nullptr;
    const float alpha = layer.alpha;
    for (Index r = 0; r < rows; ++r) {
        float* gr = g.data() + r * n;
        const float* yr = y.data() + r * n;
        // The activation ops' derivatives, from the output; y > 0 exactly where the
        // piecewise-linear ones' input is.
        if (layer.act == Activation::relu) {
            for (Index j = 0; j < n; ++j) gr[j] = yr[j] > 0.0f ? gr[j] : 0.0f;
        } else if (layer.act == Activation::leaky_relu) {
            for (Index j = 0; j < n; ++j) gr[j] = yr[j] > 0.0f ? gr[j] : alpha * gr[j];
        } else if (layer.smooth == Smooth::tanh) {
            for (Index j = 0; j < n; ++j) gr[j] = gr[j] * (1.0f - yr[j] * yr[j]);
        } else if (layer.smooth == Smooth::sigmoid) {
            for (Index j = 0; j < n; ++j) gr[j] = gr[j] * (yr[j] * (1.0f - yr[j]));
        }
        // Row by row, as the bias op sums them.
        if (!bias) continue;
        // The first row overwrites, so sums left by another layer or an earlier batch do not leak
        // in.
        if (r == 0) {
            for (Index j = 0; j < n; ++j) sums[j] = gr[j];
        } else {
            for (Index j = 0; j < n; ++j) sums[j] += gr[j];
        }
    }
    if (!bias) return;
    float* bias_grad = layer.bias->grad.data();
    // Without rows nothing overwrote the old sums, so they are cleared before being added below.
    if (rows == 0) {
        for (Index j = 0; j < n; ++j) sums[j] = 0.0f;
    }
    for (Index j = 0; j < n; ++j) bias_grad[j] += sums[j];
}

// Runs from the last layer to the first. derive_and_sum_bias has to come before both products, as
// they read the gradient it rewrites.
void DenseChain::backward() {
    for (std::size_t i = layers_.size(); i-- > 0;) {
        const Layer& layer = layers_[i];
        derive_and_sum_bias(layer);
        const Matrix& g = layer.out->grad;
        const Matrix& in = i > 0 ? layers_[i - 1].out->data : input_->data;
        autograd::ops::product_add_lhs_transposed(in, g, layer.weights->grad);
        // The first layer stops here because the input takes no gradient.
        if (i > 0) {
            Matrix& previous = layers_[i - 1].out->grad;
            // The product below adds to its target, which still holds the previous backward's
            // values. Weight and bias gradients are added to as well, but clearing those is the
            // caller's part.
            previous.setZero();
            autograd::ops::product_add_rhs_transposed(g, layer.weights->data, previous);
        }
    }
}

}  // namespace zorvane::core
