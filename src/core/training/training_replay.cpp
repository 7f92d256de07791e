#include "core/training/training_replay.h"

#include <algorithm>
#include <utility>

#include "autograd/ops/op_shapes.h"
#include "kernels/activation.h"
#include "kernels/matrix_product.h"

namespace zorvane::core {

namespace {

bool has_gradient_of_its_shape(const Tensor& t) {
    return t.requires_grad && same_shape(t.grad, t.data);
}

}  // namespace

TrainingReplay::TrainingReplay(std::shared_ptr<autograd::Tape> tape, Tensor* input, Tensor* output,
                               Index traced_rows, Index traced_cols)
    : tape_(std::move(tape)),
      ops_(tape_->ops()),
      input_(input),
      output_(output),
      unresized_(ops_, input_, tape_.get(), traced_rows) {
    Lowering lowering = DenseProgram::lower(ops_, input_, output_, traced_rows, traced_cols, tape_);
    if (!lowering.program) {
        chain_refusal_ = std::move(lowering.why);
        return;
    }
    chain_refusal_ = lowering.program->chain_refusal();
    if (!chain_refusal_.empty()) return;
    program_ = std::move(lowering.program);
    const auto& steps = program_->steps();
    by_ops_.assign(steps.size(), 0);
    Index widest = 0;
    for (std::size_t k = 0; k < steps.size(); ++k) {
        const DenseStep& s = steps[k];
        widest = std::max(widest, s.out_width);
        for (std::size_t i = 0; i + 1 < s.op_count; ++i) {
            inner_.push_back(s.written[i]);
            inner_step_.push_back(k);
        }
    }
    inner_visible_.assign(inner_.size(), 1);
    column_sums_.resize(1, widest);
}

void TrainingReplay::prepare(const VisibilityProbe* probe) {
    if (!program_) return;
    if (probe != nullptr && *probe) {
        (*probe)(inner_, inner_visible_);
    } else {
        std::fill(inner_visible_.begin(), inner_visible_.end(), 1);
    }
    std::fill(by_ops_.begin(), by_ops_.end(), 0);
    for (std::size_t i = 0; i < inner_.size(); ++i) {
        if (inner_visible_[i]) by_ops_[inner_step_[i]] = 1;
    }
    any_by_ops_ = std::find(by_ops_.begin(), by_ops_.end(), 1) != by_ops_.end();
}

bool TrainingReplay::shapes_hold() const {
    if (input_->requires_grad) return false;  // its gradient is the ops' to compute
    Index width = input_->data.cols();
    for (const DenseStep& s : program_->steps()) {
        const Matrix& w = s.weights->data;
        if (w.rows() != width || w.rows() != s.in_width || w.cols() != s.out_width ||
            !has_gradient_of_its_shape(*s.weights)) {
            return false;
        }
        if (s.bias != nullptr && (s.bias->data.rows() != 1 || s.bias->data.cols() != s.out_width ||
                                  !has_gradient_of_its_shape(*s.bias))) {
            return false;
        }
        // Python may have set a tensor's gradient to another shape than its values.
        if (!has_gradient_of_its_shape(*s.output())) return false;
        width = s.out_width;
    }
    return true;
}

void TrainingReplay::begin(bool training) {
    fused_ = false;
    if (!program_) {
        why_not_ = chain_refusal_;
    } else if (input_->requires_grad) {
        why_not_ = "the input takes a gradient, which only the recorded ops compute";
    } else if (!shapes_hold()) {
        why_not_ = "a parameter, a gradient or the input has another shape than when it was traced";
    } else {
        fused_ = true;
        why_not_.clear();
    }
    if (!training) return;
    if (fused_) {
        output_->zero_grad();  // the steps clear the gradients between them themselves
    } else {
        for (Tensor& t : tape_->tensors()) t.zero_grad();
    }
}

void TrainingReplay::forward() {
    if (!fused_) {
        autograd::run_forward(ops_);
        return;
    }
    const auto& ops = program_->ops();
    const Matrix* in = &input_->data;
    for (std::size_t k = 0; k < program_->steps().size(); ++k) {
        const DenseStep& s = program_->steps()[k];
        Tensor& out = *s.output();
        if (by_ops_[k]) {
            for (std::size_t i = 0; i < s.op_count; ++i) ops[s.first_op + i]->forward();
        } else {
            autograd::ops::shape_output(out, in->rows(), s.out_width);
            const float* bias = s.bias != nullptr ? s.bias->data.data() : nullptr;
            kernels::product_bias_activation(*in, s.weights->data, bias, s.act, s.alpha, out.data);
        }
        in = &out.data;
    }
}

void TrainingReplay::run_step_ops_backward(std::size_t k) {
    // What the tape-wide clearing would have done for this step's tensors.
    const DenseStep& s = program_->steps()[k];
    for (std::size_t i = 0; i + 1 < s.op_count; ++i) s.written[i]->zero_grad();
    if (k > 0) program_->steps()[k - 1].output()->zero_grad();
    const auto& ops = program_->ops();
    for (std::size_t i = s.op_count; i-- > 0;) ops[s.first_op + i]->backward();
}

void TrainingReplay::backward_step(std::size_t k) {
    const DenseStep& s = program_->steps()[k];
    if (by_ops_[k]) {
        run_step_ops_backward(k);
        return;
    }
    const Tensor& out = *s.output();
    const Index rows = out.grad.rows(), n = out.grad.cols();
    // The gradient at the product's result: the output's own when nothing lies
    // between, else written over an inner tensor's gradient, which nobody sees.
    const Matrix* dy = &out.grad;
    float* dx = nullptr;
    if (s.act != Activation::none) {
        // Shaped with its values, as the ops would shape it, in case a later replay
        // runs them.
        Tensor& inner = *s.written[s.op_count - 2];
        autograd::ops::shape_output(inner, rows, n);
        if (!same_shape(inner.grad, inner.data)) resize_matrix(inner.grad, rows, n);
        dx = inner.grad.data();
        dy = &inner.grad;
    }
    // The output shows the sign of a rectifier's input (slope >= 0 in a chain).
    float* sums = s.bias != nullptr ? column_sums_.data() : nullptr;
    kernels::backward_epilogue(s.act, s.alpha, out.grad.data(), out.data.data(), dx, rows, n, sums);
    if (s.bias != nullptr) s.bias->grad.row(0).noalias() += column_sums_.row(0).head(n);
    const Matrix& in = k > 0 ? program_->steps()[k - 1].output()->data : input_->data;
    kernels::product_add_lhs_transposed(in, *dy, s.weights->grad);
    if (k > 0) {
        Matrix& previous = program_->steps()[k - 1].output()->grad;
        kernels::product_rhs_transposed(*dy, s.weights->data, previous);
    }
}

void TrainingReplay::backward() {
    if (!fused_) {
        autograd::run_backward(ops_);
        return;
    }
    for (std::size_t k = program_->steps().size(); k-- > 0;) backward_step(k);
}

}  // namespace zorvane::core
