#include "core/training/training_replay.h"

#include <algorithm>
#include <utility>

#include "autograd/ops/op_shapes.h"
#include "kernels/activation.h"
#include "kernels/join.h"
#include "kernels/matrix_product.h"

namespace zorvane::core {

namespace {

// A tensor that takes no gradient fails as well, so one frozen weight or bias sends the whole
// replay to the recorded ops.
bool has_gradient_of_its_shape(const Tensor& t) {
    return t.requires_grad && same_shape(t.grad, t.data);
}

// Whether a dense step's activation takes its derivative from its input, which the
// step's output does not tell (elsewhere the output does: slope >= 0 in a chain).
bool reads_its_input(const DenseStep& s) {
    return kernels::activation_row(s.act).derivative_from == kernels::DerivativeFrom::input;
}

}  // namespace

TrainingReplay::TrainingReplay(const Trace& trace)
    : tape_(trace.tape),
      ops_(trace.ops),
      input_(trace.input),
      output_(trace.output),
      unresized_(ops_, input_, tape_.get(), trace.traced_rows) {
    const Lowering& lowering = trace.lowering;
    if (!lowering.program) {
        refusal_ = lowering.why;
        return;
    }
    refusal_ = lowering.program->training_refusal();
    if (!refusal_.empty()) return;
    program_ = lowering.program;
    const auto& steps = program_->steps();
    by_ops_.assign(steps.size(), 0);
    own_ops_.resize(steps.size());
    for (std::size_t k = 0; k < steps.size(); ++k) own_ops_[k] = steps[k].runs_its_ops();
    first_into_.assign(steps.size(), {0, 0});
    std::vector<char> written(program_->widths().size(), 0);
    Index widest = 0;
    for (std::size_t k = steps.size(); k-- > 0;) {
        const DenseStep& s = steps[k];
        std::array<int, 2> read{};
        for (int i = 0, n = s.reads(read); i < n; ++i) {
            first_into_[k][i] = written[read[i]] ? 0 : 1;
            written[read[i]] = 1;
        }
    }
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
    // An empty std::function would throw when called, so it is treated like a missing probe.
    if (probe != nullptr && *probe) {
        (*probe)(inner_, inner_visible_);
    } else {
        std::fill(inner_visible_.begin(), inner_visible_.end(), 1);
    }
    // One visible inner tensor is enough to flag its step. With inner_step_ = {0, 0, 1} and
    // visibility {0, 1, 0}, by_ops_ becomes {1, 0}.
    std::fill(by_ops_.begin(), by_ops_.end(), 0);
    for (std::size_t i = 0; i < inner_.size(); ++i) {
        if (inner_visible_[i]) by_ops_[inner_step_[i]] = 1;
    }
    any_by_ops_ = std::find(by_ops_.begin(), by_ops_.end(), 1) != by_ops_.end();
}

bool TrainingReplay::takes_gradient(int value) const {
    // The input takes no gradient on this path; a value computed from the input
    // alone by ops without parameters takes none either.
    return value != 0 && program_->tensors()[value]->requires_grad;
}

bool TrainingReplay::shapes_hold() const {
    if (input_->requires_grad) return false;  // its gradient is the ops' to compute
    const auto& widths = program_->widths();
    if (input_->data.cols() != widths[0]) return false;
    for (const DenseStep& s : program_->steps()) {
        if (s.weights != nullptr) {
            const Matrix& w = s.weights->data;
            if (w.rows() != s.in_width || w.cols() != s.out_width ||
                !has_gradient_of_its_shape(*s.weights)) {
                return false;
            }
        }
        if (s.bias != nullptr && (s.bias->data.rows() != 1 || s.bias->data.cols() != s.out_width ||
                                  !has_gradient_of_its_shape(*s.bias))) {
            return false;
        }
        // Python may have set a tensor's gradient to another shape than its values. A
        // value no parameter lies behind (dropout on the input, say) takes none.
        const Tensor& out = *s.output();
        if (!has_gradient_of_its_shape(out) && !(s.runs_its_ops() && !out.requires_grad)) {
            return false;
        }
    }
    return true;
}

void TrainingReplay::begin(bool training) {
    if (training != training_) {
        // Python-defined ops and the tape's own read the mode while they run.
        tape_->set_training(training);
        for (const auto& op : ops_) op->set_training(training);
        training_ = training;
    }
    fused_ = false;
    if (!program_) {
        why_not_ = refusal_;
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

void TrainingReplay::forward_step(const DenseStep& s) {
    const auto& values = program_->tensors();
    const Matrix& in = values[s.in]->data;
    Tensor& out = *s.output();
    const Index rows = in.rows();
    autograd::ops::shape_output(out, rows, s.out_width);
    if (s.kind != StepKind::dense) {
        const Matrix& b = values[s.other]->data;
        step_kind_row(s.kind).forward({in.data(), s.in_width, s.in_width, b.data(), s.other_width,
                                       s.other_width, out.data.data(), s.out_width, rows, 0,
                                       s.out_width});
        return;
    }
    const float* bias = s.bias != nullptr ? s.bias->data.data() : nullptr;
    // A residual is added last, in the same pass as the bias.
    const float* residual = s.other >= 0 ? values[s.other]->data.data() : nullptr;
    // An activation whose derivative reads its input keeps that input, the inner
    // tensor its op reads, as the ops leave it, for the backward pass of a training
    // step (no backward pass follows an evaluating one).
    float* pre = nullptr;
    if (training_ && reads_its_input(s)) {
        Tensor& inner = *s.written[s.op_count - 2];
        autograd::ops::shape_output(inner, rows, s.out_width);
        pre = inner.data.data();
    }
    kernels::product_bias_activation(in, s.weights->data, bias, s.act, s.alpha, out.data, residual,
                                     pre);
}

void TrainingReplay::forward() {
    if (!fused_) {
        autograd::run_forward(ops_);
        return;
    }
    const auto& ops = program_->ops();
    for (std::size_t k = 0; k < program_->steps().size(); ++k) {
        const DenseStep& s = program_->steps()[k];
        if (by_ops_[k] || own_ops_[k]) {
            for (std::size_t i = 0; i < s.op_count; ++i) ops[s.first_op + i]->forward();
        } else {
            forward_step(s);
        }
    }
}

void TrainingReplay::run_step_ops_backward(std::size_t k) {
    // What the tape-wide clearing would have done for this step's tensors, and for
    // the values whose gradients this step's ops add into first.
    const DenseStep& s = program_->steps()[k];
    const auto& ops = program_->ops();
    if (step_kind_row(s.kind).run_by_op && first_into_[k][0] && s.in != 0) {
        // The op writes its input's gradient in its one pass instead.
        ops[s.first_op]->backward_assigning_input();
        return;
    }
    for (std::size_t i = 0; i + 1 < s.op_count; ++i) s.written[i]->zero_grad();
    std::array<int, 2> read{};
    for (int i = 0, n = s.reads(read); i < n; ++i) {
        if (first_into_[k][i] && read[i] != 0) program_->tensors()[read[i]]->zero_grad();
    }
    for (std::size_t i = s.op_count; i-- > 0;) ops[s.first_op + i]->backward();
}

void TrainingReplay::backward_step(std::size_t k) {
    const DenseStep& s = program_->steps()[k];
    if (by_ops_[k] || own_ops_[k]) {
        run_step_ops_backward(k);
        return;
    }
    const Tensor& out = *s.output();
    const Index rows = out.grad.rows(), n = out.grad.cols();
    if (s.kind != StepKind::dense) {
        float* a_grad = takes_gradient(s.in) ? program_->tensors()[s.in]->grad.data() : nullptr;
        float* b_grad =
            takes_gradient(s.other) ? program_->tensors()[s.other]->grad.data() : nullptr;
        step_kind_row(s.kind).backward({out.grad.data(), n, rows, a_grad, s.in_width, s.in_width,
                                        first_into_[k][0] != 0, b_grad, s.other_width,
                                        s.other_width, first_into_[k][1] != 0});
        return;
    }
    // The gradient at the product's result: the output's own when nothing lies
    // between, else written over an inner tensor's gradient, which nobody sees.
    const Matrix* dy = &out.grad;
    float* dx = nullptr;
    bool first_into_in = first_into_[k][0];
    // The add's backward gives the residual its share, in the epilogue's pass over
    // the output gradient; the step's own part reads that gradient as it reads it
    // past a bias (act is none).
    float* residual_grad = nullptr;
    if (s.other >= 0) {
        if (takes_gradient(s.other)) residual_grad = program_->tensors()[s.other]->grad.data();
        first_into_in = first_into_[k][1];
    }
    if (s.act != Activation::none) {
        // Shaped with its values, as the ops would shape it, in case a later replay
        // runs them.
        Tensor& inner = *s.written[s.op_count - 2];
        autograd::ops::shape_output(inner, rows, n);
        if (!same_shape(inner.grad, inner.data)) resize_matrix(inner.grad, rows, n);
        dx = inner.grad.data();
    }
    // The output shows the sign of a rectifier's input (slope >= 0 in a chain) and
    // gives tanh's and sigmoid's slopes; the others read the input forward kept.
    const float* v = reads_its_input(s) ? s.written[s.op_count - 2]->data.data() : out.data.data();
    float* sums = s.bias != nullptr ? column_sums_.data() : nullptr;
    kernels::backward_epilogue(s.act, s.alpha, dy->data(), v, dx, rows, n, sums, residual_grad,
                               first_into_[k][0] != 0);
    if (dx != nullptr) dy = &s.written[s.op_count - 2]->grad;
    if (s.bias != nullptr) s.bias->grad.row(0).noalias() += column_sums_.row(0).head(n);
    const Matrix& in = program_->tensors()[s.in]->data;
    kernels::product_add_lhs_transposed(in, *dy, s.weights->grad);
    if (takes_gradient(s.in)) {
        Matrix& into = program_->tensors()[s.in]->grad;
        if (first_into_in) {
            kernels::product_rhs_transposed(*dy, s.weights->data, into);
        } else {
            kernels::product_add_rhs_transposed(*dy, s.weights->data, into);
        }
    }
}

void TrainingReplay::backward() {
    if (!fused_) {
        autograd::run_backward(ops_);
        return;
    }
    // Last step first: each one writes the output gradient that the step before it reads.
    for (std::size_t k = program_->steps().size(); k-- > 0;) backward_step(k);
}

}  // namespace zorvane::core
