// AddBiasOp: out = input + bias, the bias row added to every row; the second half
// of a dense layer.
#pragma once

#include <memory>

#include "autograd/op.h"
#include "autograd/tensor.h"

namespace zorvane::autograd::ops {

class AddBiasOp : public Op {
public:
    // `keep_alive` is the owner of bias (the layer); a recorded op must not outlive it.
    AddBiasOp(Tensor* input, Tensor* bias, Tensor* out,
              std::shared_ptr<const void> keep_alive = nullptr);

    void forward() override;   // out(i, j) = bias(0, j) + input(i, j)
    void backward() override;  // input.grad += out.grad; bias.grad += column sums of out.grad
    OpDescription describe() const override {
        return {OpKind::add_bias, input_, bias_, out_, 0.0f};
    }

private:
    // bias_grad += the column sums of grad and, when given, input_grad += grad, in
    // one pass over grad.
    void add_gradients(const Matrix& grad, Matrix& bias_grad, Matrix* input_grad);

    Tensor* input_;  // (m, n)
    Tensor* bias_;   // (1, n)
    Tensor* out_;    // (m, n)
    std::shared_ptr<const void> keep_alive_;
    Matrix column_sums_;  // (1, n), kept between replays
};

}  // namespace zorvane::autograd::ops
