#include "core/inference/inference_graph.h"

#include <omp.h>

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "autograd/ops/activation_ops.h"
#include "autograd/ops/add_bias_op.h"
#include "autograd/ops/matmul_op.h"
#include "autograd/ops/smooth_activation_ops.h"
#include "core/models/module.h"
#include "layers/dense_layer.h"

namespace zorvane::core {

namespace {

using autograd::ops::Activation;

// Rows per step when the trace is replayed op by op: few enough that every
// product takes the row kernels, so each row's values are its own.
constexpr Index kReplayRows = 8;
// Activations of one block (the input and output of the widest step) stay within
// this many bytes, a fraction of a core's second-level cache.
constexpr Index kBlockBytes = 256 * 1024;
constexpr Index kMinBlockRows = 8;
constexpr Index kMaxBlockRows = 256;
// From this many rows on, the weights are packed once per call: reading them once more
// costs little next to the products, and packed panels stay in cache.
constexpr Index kPackRows = 128;
// Below this many multiply-adds per thread a second thread costs more than it saves.
constexpr double kMinWorkPerThread = 1 << 21;

std::string op_position(std::size_t i) { return "op " + std::to_string(i); }

}  // namespace

InferenceGraph::InferenceGraph(std::shared_ptr<Layer> model) : model_(std::move(model)) {
    if (!model_) throw std::runtime_error("InferenceGraph needs a model.");
}

namespace {

void refuse_reentry(const std::atomic<std::thread::id>& owner) {
    if (owner.load() == std::this_thread::get_id()) {
        throw std::runtime_error(
            "InferenceGraph is already running on this thread: predict and trace cannot be "
            "called from inside the same graph's forward pass.");
    }
}

}  // namespace

InferenceGraph::Session::Session(InferenceGraph& graph) : graph_(graph) {
    refuse_reentry(graph.owner_);
    graph.mutex_.lock();
    owns_ = true;
    graph.owner_.store(std::this_thread::get_id());
}

InferenceGraph::Session::Session(InferenceGraph& graph, std::try_to_lock_t) : graph_(graph) {
    refuse_reentry(graph.owner_);
    owns_ = graph.mutex_.try_lock();
    if (owns_) graph.owner_.store(std::this_thread::get_id());
}

InferenceGraph::Session::~Session() {
    if (!owns_) return;
    graph_.owner_.store(std::thread::id{});
    graph_.mutex_.unlock();
}

template <class Visit>
void InferenceGraph::walk_model(Visit&& visit) {
    // An explicit stack, reused across calls: nesting depth costs no native stack
    // and a walk allocates nothing once the stack has grown.
    walk_stack_.clear();
    walk_stack_.push_back(model_.get());
    while (!walk_stack_.empty()) {
        Layer* layer = walk_stack_.back();
        walk_stack_.pop_back();
        visit(static_cast<const void*>(layer), Index{-1}, Index{-1}, nullptr);
        if (auto* module = dynamic_cast<Module*>(layer)) {
            const auto& children = module->children();
            for (auto it = children.rbegin(); it != children.rend(); ++it) {
                walk_stack_.push_back(it->get());
            }
        } else if (auto* dense = dynamic_cast<layers::DenseLayer*>(layer)) {
            for (Tensor* t : {dense->weights_tensor(), dense->bias_tensor()}) {
                visit(static_cast<const void*>(t), t->data.rows(), t->data.cols(), t);
            }
        } else {
            for (Tensor* t : layer->parameters()) {
                visit(static_cast<const void*>(t), t->data.rows(), t->data.cols(), t);
            }
        }
    }
}

void InferenceGraph::take_fingerprint() {
    fingerprint_.clear();
    params_.clear();
    walk_model([&](const void* address, Index rows, Index cols, const Tensor* param) {
        fingerprint_.push_back({address, rows, cols});
        if (param != nullptr) params_.push_back(param);
    });
}

void InferenceGraph::check_model() {
    std::size_t i = 0;
    bool same = true;
    walk_model([&](const void* address, Index rows, Index cols, const Tensor*) {
        if (!same) return;
        if (i >= fingerprint_.size() || fingerprint_[i].address != address ||
            fingerprint_[i].rows != rows || fingerprint_[i].cols != cols) {
            same = false;
        }
        ++i;
    });
    if (same && i == fingerprint_.size()) {
        // Layers used by the forward pass without being registered are checked too.
        for (const Step& s : steps_) {
            if (s.weights != nullptr &&
                (s.weights->data.rows() != s.rows_w || s.weights->data.cols() != s.cols_w)) {
                same = false;
            }
            if (s.bias != nullptr &&
                (s.bias->data.rows() != 1 || s.bias->data.cols() != s.out_width)) {
                same = false;
            }
        }
        if (same) return;
    }
    throw std::runtime_error(
        "InferenceGraph: the model has changed since it was traced (a layer was registered or a "
        "parameter changed shape); call trace(X) to trace it again.");
}

const std::vector<std::shared_ptr<autograd::Op>>& InferenceGraph::recorded_ops() const {
    static const std::vector<std::shared_ptr<autograd::Op>> none;
    return tape_ ? tape_->ops() : none;
}

std::string InferenceGraph::tensor_name(const Tensor* t) const {
    if (t == input_) return "input";
    for (std::size_t i = 0; i < params_.size(); ++i) {
        if (params_[i] == t) return "param" + std::to_string(i);
    }
    const auto& ops = recorded_ops();
    for (std::size_t j = 0; j < ops.size(); ++j) {
        const autograd::Op* op = ops[j].get();
        const Tensor* out = nullptr;
        if (auto* mm = dynamic_cast<const autograd::ops::MatMulOp*>(op)) out = mm->out();
        if (auto* ab = dynamic_cast<const autograd::ops::AddBiasOp*>(op)) out = ab->out();
        if (auto* re = dynamic_cast<const autograd::ops::ReLUOp*>(op)) out = re->out();
        if (auto* lr = dynamic_cast<const autograd::ops::LeakyReLUOp*>(op)) out = lr->out();
        if (auto* th = dynamic_cast<const autograd::ops::TanhOp*>(op)) out = th->out();
        if (auto* sg = dynamic_cast<const autograd::ops::SigmoidOp*>(op)) out = sg->out();
        if (out == t) return "t" + std::to_string(j);
    }
    return "other";
}

void InferenceGraph::trace(const Eigen::Ref<const Matrix>& X) {
    traced_ = false;
    compiled_ = false;
    steps_.clear();
    output_ = nullptr;
    auto tape = std::make_shared<autograd::Tape>(true);
    tape_ = tape;
    const Index rows = std::min<Index>(X.rows(), kReplayRows);
    input_ = tape->push_tensor(X.topRows(rows), false);
    take_fingerprint();
    const Tensor* output = model_->forward(tape.get(), input_);
    if (output == nullptr) throw std::runtime_error("The model's forward returned no tensor.");
    if (output->data.rows() != rows) {
        throw std::runtime_error("InferenceGraph: the model's forward returned " +
                                 std::to_string(output->data.rows()) + " rows for an input of " +
                                 std::to_string(rows) +
                                 " rows; a prediction needs one output row per input row.");
    }
    output_ = output;
    input_cols_ = X.cols();
    output_cols_ = output->data.cols();
    compile();
    traced_ = true;
}

void InferenceGraph::compile() {
    using autograd::ops::AddBiasOp;
    using autograd::ops::LeakyReLUOp;
    using autograd::ops::MatMulOp;
    using autograd::ops::ReLUOp;
    using autograd::ops::SigmoidOp;
    using autograd::ops::TanhOp;

    std::vector<Step> steps;
    std::unordered_map<const Tensor*, int> value_of;
    std::vector<Index> widths{input_cols_};
    value_of[input_] = 0;
    auto read = [&](const Tensor* t, std::size_t i) {
        auto it = value_of.find(t);
        if (it == value_of.end()) {
            throw std::runtime_error(
                "InferenceGraph: " + op_position(i) +
                " reads a tensor that no recorded op computed. Values computed in Python "
                "between layers are not replayed; write them as an Op subclass.");
        }
        return it->second;
    };
    auto write = [&](const Tensor* t) {
        const int id = static_cast<int>(widths.size());
        widths.push_back(t->data.cols());
        value_of[t] = id;  // a tensor written again is a new value
        return id;
    };

    const auto& ops = tape_->ops();
    for (const auto& op : ops) {
        // An op this compiler does not know (a Python-defined one, say): the tape is
        // replayed instead.
        if (dynamic_cast<const MatMulOp*>(op.get()) == nullptr &&
            dynamic_cast<const AddBiasOp*>(op.get()) == nullptr &&
            dynamic_cast<const ReLUOp*>(op.get()) == nullptr &&
            dynamic_cast<const LeakyReLUOp*>(op.get()) == nullptr &&
            dynamic_cast<const TanhOp*>(op.get()) == nullptr &&
            dynamic_cast<const SigmoidOp*>(op.get()) == nullptr) {
            return;
        }
    }
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const autograd::Op* op = ops[i].get();
        Step s;
        if (auto* mm = dynamic_cast<const MatMulOp*>(op)) {
            if (value_of.count(mm->b()) != 0) return;  // a product of two activations
            s.in = read(mm->a(), i);
            s.weights = mm->b();
            s.rows_w = mm->b()->data.rows();
            s.cols_w = mm->b()->data.cols();
            s.out = write(mm->out());
        } else if (auto* ab = dynamic_cast<const AddBiasOp*>(op)) {
            if (value_of.count(ab->bias()) != 0) return;
            s.in = read(ab->input(), i);
            s.bias = ab->bias();
            s.out = write(ab->out());
        } else if (auto* re = dynamic_cast<const ReLUOp*>(op)) {
            s.in = read(re->input(), i);
            s.act = Activation::relu;
            s.out = write(re->out());
        } else if (auto* lr = dynamic_cast<const LeakyReLUOp*>(op)) {
            s.in = read(lr->input(), i);
            s.act = Activation::leaky_relu;
            s.alpha = lr->alpha();
            s.out = write(lr->out());
        } else if (auto* th = dynamic_cast<const TanhOp*>(op)) {
            s.in = read(th->input(), i);
            s.smooth = Smooth::tanh;
            s.out = write(th->out());
        } else {
            auto* sg = static_cast<const SigmoidOp*>(op);
            s.in = read(sg->input(), i);
            s.smooth = Smooth::sigmoid;
            s.out = write(sg->out());
        }
        s.in_width = widths[s.in];
        s.out_width = widths[s.out];
        steps.push_back(s);
    }
    const auto found = value_of.find(output_);
    if (found == value_of.end()) {
        throw std::runtime_error(
            "InferenceGraph: the model's forward returned a tensor that no recorded op computed; "
            "values computed in Python are not replayed.");
    }
    output_value_ = found->second;

    // How often each value is read; a value read once, by the next step, is fused away.
    std::vector<int> reads(widths.size(), 0);
    for (const Step& s : steps) ++reads[s.in];
    std::vector<Step> fused;
    for (const Step& s : steps) {
        if (!fused.empty()) {
            Step& last = fused.back();
            const bool chained = s.in == last.out && reads[s.in] == 1 && s.in != output_value_;
            const bool bias_fits = s.bias != nullptr && s.act == Activation::none &&
                                   s.smooth == Smooth::none && last.weights != nullptr &&
                                   last.bias == nullptr && last.act == Activation::none &&
                                   last.smooth == Smooth::none;
            // A smooth function joins an element-wise step (after its bias), never a
            // product's epilogue, whose kernels know only the piecewise-linear ones.
            const bool act_fits = s.weights == nullptr && s.bias == nullptr &&
                                  last.act == Activation::none && last.smooth == Smooth::none &&
                                  (s.smooth == Smooth::none || last.weights == nullptr);
            if (chained && (bias_fits || act_fits)) {
                if (bias_fits) last.bias = s.bias;
                if (act_fits) {
                    last.act = s.act;
                    last.alpha = s.alpha;
                    last.smooth = s.smooth;
                }
                last.out = s.out;
                last.out_width = s.out_width;
                continue;
            }
        }
        fused.push_back(s);
    }
    steps_ = std::move(fused);
    widths_ = std::move(widths);

    Index widest = std::max<Index>(1, input_cols_);
    for (const Step& s : steps_) widest = std::max({widest, s.in_width, s.out_width});
    Index block = kBlockBytes / (2 * static_cast<Index>(sizeof(float)) * widest);
    block = std::clamp<Index>(block, kMinBlockRows, kMaxBlockRows);
    block_rows_ = block / kMinBlockRows * kMinBlockRows;
    compiled_ = true;
}

Index InferenceGraph::prepare(const Eigen::Ref<const Matrix>& X) {
    if (!traced_) trace(X);
    if (X.cols() != input_cols_) {
        throw std::runtime_error("InferenceGraph: the graph was traced on inputs with " +
                                 std::to_string(input_cols_) + " columns, got an input of shape " +
                                 shape_text(X.rows(), X.cols()) +
                                 "; call trace(X) to trace it again.");
    }
    check_model();
    return output_cols_;
}

void InferenceGraph::run_block(const float* x, Index rows, float* out, bool packed,
                               std::vector<Matrix>& buffers) const {
    auto where = [&](int value) -> float* {
        if (value == output_value_) return out;
        return buffers[value].data();
    };
    for (std::size_t i = 0; i < steps_.size(); ++i) {
        const Step& s = steps_[i];
        const float* in = s.in == 0 ? x : where(s.in);
        float* dst = where(s.out);
        const Index n = s.out_width;
        if (s.weights != nullptr) {
            const float* bias = s.bias ? s.bias->data.data() : nullptr;
            if (packed) {
                autograd::ops::rows_product_packed(in, s.in_width, rows, s.in_width,
                                                   packed_[i].data(), n, bias, s.act, s.alpha, dst,
                                                   n);
            } else {
                autograd::ops::rows_product(in, s.in_width, rows, s.in_width,
                                            s.weights->data.data(), n, n, bias, s.act, s.alpha, dst,
                                            n);
            }
            continue;
        }
        const float* b = s.bias ? s.bias->data.data() : nullptr;
        for (Index r = 0; r < rows; ++r) {
            const float* xi = in + r * n;
            float* yi = dst + r * n;
            for (Index j = 0; j < n; ++j) {
                float v = b ? b[j] + xi[j] : xi[j];
                if (s.act == Activation::relu) {
                    v = v < 0.0f ? 0.0f : v;
                } else if (s.act == Activation::leaky_relu) {
                    v = v > 0.0f ? v : v * s.alpha;
                }
                yi[j] = v;
            }
            if (s.smooth == Smooth::tanh) autograd::ops::tanh_values(yi, yi, n);
            if (s.smooth == Smooth::sigmoid) autograd::ops::sigmoid_values(yi, yi, n);
        }
    }
}

void InferenceGraph::run_native(const Eigen::Ref<const Matrix>& X, float* out) {
    const Index rows = X.rows();
    if (rows == 0) return;
    if (output_value_ == 0) {  // the model returns its input
        for (Index r = 0; r < rows; ++r) {
            std::copy_n(X.row(r).data(), input_cols_, out + r * output_cols_);
        }
        return;
    }
    const Index blocks = (rows + block_rows_ - 1) / block_rows_;
    double work_per_row = 0.0;
    for (const Step& s : steps_) {
        work_per_row += static_cast<double>(s.in_width) * static_cast<double>(s.out_width);
    }
    int threads = 1;
    if (autograd::ops::parallel_products_allowed() && !omp_in_parallel()) {
        const auto by_work =
            static_cast<Index>(work_per_row * static_cast<double>(rows) / kMinWorkPerThread);
        threads = static_cast<int>(
            std::max<Index>(1, std::min<Index>({omp_get_max_threads(), blocks, by_work})));
    }
    if (workspaces_.size() < static_cast<std::size_t>(threads)) workspaces_.resize(threads);
    for (int t = 0; t < threads; ++t) {
        auto& buffers = workspaces_[t];
        if (buffers.size() < widths_.size()) buffers.resize(widths_.size());
        for (std::size_t v = 1; v < widths_.size(); ++v) {
            if (buffers[v].rows() < block_rows_ || buffers[v].cols() != widths_[v]) {
                resize_matrix(buffers[v], block_rows_, widths_[v]);
            }
        }
    }
    const bool packed = rows >= kPackRows;
    if (packed) {
        if (packed_.size() < steps_.size()) packed_.resize(steps_.size());
        for (std::size_t i = 0; i < steps_.size(); ++i) {
            const Step& s = steps_[i];
            if (s.weights == nullptr) continue;
            const Index size = autograd::ops::packed_weights_size(s.in_width, s.out_width);
            if (packed_[i].size() != size) resize_matrix(packed_[i], 1, size);
            autograd::ops::pack_weights(s.weights->data.data(), s.out_width, s.in_width,
                                        s.out_width, packed_[i].data());
        }
    }
    const Index ldx = X.outerStride();
    auto block = [&](Index b, std::vector<Matrix>& buffers) {
        const Index first = b * block_rows_;
        const Index n = std::min(block_rows_, rows - first);
        run_block(X.data() + first * ldx, n, out + first * output_cols_, packed, buffers);
    };
    if (threads == 1) {
        for (Index b = 0; b < blocks; ++b) block(b, workspaces_[0]);
        return;
    }
    // Each block is computed whole by one thread with the same kernels, so the
    // values do not depend on which thread took it.
#pragma omp parallel for num_threads(threads) schedule(static)
    for (Index b = 0; b < blocks; ++b) block(b, workspaces_[omp_get_thread_num()]);
}

void InferenceGraph::run_replay(const Eigen::Ref<const Matrix>& X, float* out) {
    const Index rows = X.rows();
    for (Index first = 0; first < rows; first += kReplayRows) {
        const Index n = std::min(kReplayRows, rows - first);
        resize_matrix(input_->data, n, input_cols_);
        input_->data = X.middleRows(first, n);
        autograd::run_forward(tape_->ops());
        if (output_->data.rows() != n || output_->data.cols() != output_cols_) {
            throw std::runtime_error("InferenceGraph: the replayed forward pass returned shape " +
                                     shape_text(output_->data) + " for " + std::to_string(n) +
                                     " input rows; expected " + shape_text(n, output_cols_) + ".");
        }
        std::copy_n(output_->data.data(), n * output_cols_, out + first * output_cols_);
    }
}

void InferenceGraph::run(const Eigen::Ref<const Matrix>& X, float* out) {
    if (compiled_) {
        run_native(X, out);
    } else {
        run_replay(X, out);
    }
}

}  // namespace zorvane::core
