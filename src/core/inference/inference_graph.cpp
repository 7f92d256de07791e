#include "core/inference/inference_graph.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "core/lowering/trace.h"
#include "core/models/module.h"
#include "core/training/interrupt.h"
#include "kernels/activation.h"
#include "kernels/join.h"
#include "kernels/matrix_product.h"
#include "kernels/threads.h"

namespace zorvane::core {

namespace {

using kernels::Activation;

// Rows per step when the trace is replayed op by op: few enough that every
// product takes the row kernels, so each row's values are its own. Not a speed
// choice: it stays at most kSmallRows, which benchmarks/kernel_thresholds.cpp
// re-measures (`small-rows`). That harness copies the constants below and
// run_native's loops; its smoke test compares the copies with this file.
constexpr Index kReplayRows = 8;
// Activations of one block (the input and output of the widest step) stay within
// half of a core's second-level cache, and at least this many bytes. Larger blocks
// read the weights fewer times per call (all of them once per block): on a 2 MiB
// cache, a quarter-MiB block made the 784-512-512-512 model stream its 3.7 MB of
// weights 28 times for 1,797 rows and ran about 8% slower. Re-measured by
// benchmarks/kernel_thresholds.cpp: `inference-block`.
constexpr Index kMinBlockBytes = 256 * 1024;
constexpr Index kMinBlockRows = 8;
constexpr Index kMaxBlockRows = 256;
// From this many rows on, the weights are packed once per call: reading them once more
// costs little next to the products, and packed panels stay in cache.
// Re-measured by benchmarks/kernel_thresholds.cpp: `inference-pack`.
constexpr Index kPackRows = 128;
// Below this many multiply-adds per thread a second thread costs more than it saves.
// Re-measured by benchmarks/kernel_thresholds.cpp: `inference-threads`.
constexpr double kMinWorkPerThread = 1 << 21;
// Up to this many rows, threads share each step's columns rather than rows; from
// this much work on (multiply-adds per thread), a call uses a second thread that
// way: each thread then reads its own share of the weights, for little work
// (a memory-bound call). Re-measured by benchmarks/kernel_thresholds.cpp:
// `column-rows` (kColumnRows), `inference-columns` (kMinColumnWorkPerThread).
constexpr Index kColumnRows = 8;
constexpr double kMinColumnWorkPerThread = 1 << 17;
// Columns are shared out in whole panels of the row kernels.
constexpr Index kColumnGrain = kernels::kPackedColumnGrain;
// Blocks are handed to the threads in rounds of about this many multiply-adds,
// with a check for Ctrl-C between rounds (a few milliseconds apart at most).
// Re-measured by benchmarks/kernel_thresholds.cpp: `inference-round`.
constexpr double kWorkPerRound = 1 << 26;
// A call waiting for a graph that another thread holds listens for Ctrl-C this often.
constexpr std::chrono::milliseconds kSessionWait{20};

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
    // The thread holding the graph may run for long: wait in short steps and
    // listen for Ctrl-C between them.
    while (!graph.mutex_.try_lock_for(kSessionWait)) poll_interrupt();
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
        } else {
            struct Visitor final : Layer::ParameterVisitor {
                explicit Visitor(Visit& v) : fn(v) {}
                void visit(Tensor* t) override {
                    fn(static_cast<const void*>(t), t->data.rows(), t->data.cols(), t);
                }
                Visit& fn;
            } visitor(visit);
            layer->visit_parameters(visitor);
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
        if (program_) {
            for (const DenseStep& s : program_->steps()) {
                if (s.weights != nullptr && (s.weights->data.rows() != s.in_width ||
                                             s.weights->data.cols() != s.out_width)) {
                    same = false;
                }
                if (s.bias != nullptr &&
                    (s.bias->data.rows() != 1 || s.bias->data.cols() != s.out_width)) {
                    same = false;
                }
            }
            for (const OperandShape& o : step_operands_) {
                if (o.tensor->data.rows() != o.rows || o.tensor->data.cols() != o.cols) {
                    same = false;
                }
            }
        }
        if (same) return;
    }
    throw std::runtime_error(
        "InferenceGraph: the model has changed since it was traced (a layer was registered or a "
        "parameter changed shape); call trace(X) to trace it again.");
}

void InferenceGraph::take_step_operands() {
    step_operands_.clear();
    for (const DenseStep& s : program_->steps()) {
        if (!step_kind_row(s.kind).run_by_op) continue;
        const autograd::Op::LayerTensors read = program_->ops()[s.first_op]->layer_tensors();
        for (const auto* list : {&read.parameters, &read.state}) {
            for (const Tensor* t : *list) {
                step_operands_.push_back({t, t->data.rows(), t->data.cols()});
            }
        }
    }
}

const std::vector<std::shared_ptr<autograd::Op>>& InferenceGraph::recorded_ops() const {
    return ops_;
}

std::string InferenceGraph::tensor_name(const Tensor* t) const {
    if (t == input_) return "input";
    for (std::size_t i = 0; i < params_.size(); ++i) {
        if (params_[i] == t) return "param" + std::to_string(i);
    }
    for (std::size_t j = 0; j < ops_.size(); ++j) {
        if (ops_[j]->describe().output == t) return "t" + std::to_string(j);
    }
    return "other";
}

void InferenceGraph::trace(const Eigen::Ref<const Matrix>& X) {
    lower(X);
    if (!traced_) throw std::runtime_error("InferenceGraph: " + lowering_.why + ".");
}

void InferenceGraph::lower(const Eigen::Ref<const Matrix>& X) {
    traced_ = false;
    program_.reset();
    lowering_ = Lowering{};
    ops_.clear();
    unresized_ = UnresizedOutputs();
    output_ = nullptr;
    auto tape = std::make_shared<autograd::Tape>(true);
    tape->set_training(false);
    tape_ = tape;
    const Index rows = std::min<Index>(X.rows(), kReplayRows);
    input_ = tape->push_tensor(X.topRows(rows), false);
    Trace trace = trace_forward(*model_, tape, input_, [&] {
        // Taken after the forward pass, which may register the layers it creates on
        // its first call.
        take_fingerprint();
        return params_;
    });
    const Tensor* output = trace.output;
    if (output->data.rows() != rows) {
        throw std::runtime_error("InferenceGraph: the model's forward returned " +
                                 std::to_string(output->data.rows()) + " rows for an input of " +
                                 std::to_string(rows) +
                                 " rows; a prediction needs one output row per input row.");
    }
    output_ = output;
    ops_ = std::move(trace.ops);
    // Ops built in Python were never told: every replay of this graph evaluates.
    for (const auto& op : ops_) op->set_training(false);
    unresized_ = UnresizedOutputs(ops_, input_, tape.get(), rows);
    input_cols_ = X.cols();
    output_cols_ = output->data.cols();
    lowering_ = std::move(trace.lowering);
    findings_ = std::move(trace.findings);
    traces_ = traces_ + 1;
    switch (lowering_.refusal) {
        case LoweringRefusal::none:
            program_ = lowering_.program;
            take_step_operands();
            layout_blocks();
            break;
        case LoweringRefusal::opaque_op:
        case LoweringRefusal::not_dense:
            // Replayed op by op, which runs whatever the ops compute.
            break;
        case LoweringRefusal::uncomputed_value:
        case LoweringRefusal::shape:
            // A replay would compute something else than the model's forward pass.
            return;
    }
    traced_ = true;
}

void InferenceGraph::layout_blocks() {
    Index widest = std::max<Index>(1, input_cols_);
    widest_panels_ = 1;
    work_per_row_ = 0.0;
    for (const DenseStep& s : program_->steps()) {
        widest = std::max({widest, s.in_width, s.out_width});
        widest_panels_ = std::max(widest_panels_, (s.out_width + kColumnGrain - 1) / kColumnGrain);
        if (s.weights != nullptr) {
            work_per_row_ += static_cast<double>(s.in_width) * static_cast<double>(s.out_width);
        } else {
            work_per_row_ += static_cast<double>(s.out_width);
        }
    }
    const Index block_bytes =
        std::max<Index>(kMinBlockBytes, static_cast<Index>(Eigen::l2CacheSize()) / 2);
    Index block = block_bytes / (2 * static_cast<Index>(sizeof(float)) * widest);
    block = std::clamp<Index>(block, kMinBlockRows, kMaxBlockRows);
    block_rows_ = block / kMinBlockRows * kMinBlockRows;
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

void InferenceGraph::run_step(std::size_t i, const float* x, Index ldx, Index rows, float* out,
                              bool packed, std::vector<Matrix>& buffers, Index first,
                              Index last) const {
    const int output_value = program_->output_value();
    const auto& widths = program_->widths();
    auto where = [&](int value) -> float* {
        if (value == output_value) return out;
        return buffers[value].data();
    };
    auto source = [&](int value) -> const float* { return value == 0 ? x : where(value); };
    auto stride = [&](int value) -> Index { return value == 0 ? ldx : widths[value]; };
    const DenseStep& s = program_->steps()[i];
    const float* in = source(s.in);
    const Index ldi = stride(s.in);
    const Index n = s.out_width;
    const Index width = last - first;
    if (step_kind_row(s.kind).run_by_op) {
        program_->ops()[s.first_op]->evaluate_rows(in, ldi, rows, where(s.out), n, first, last);
        return;
    }
    if (s.kind != StepKind::dense) {
        step_kind_row(s.kind).forward({in, ldi, s.in_width, source(s.other), stride(s.other),
                                       s.other_width, where(s.out), n, rows, first, last});
        return;
    }
    float* dst = where(s.out) + first;
    const float* bias = s.bias ? s.bias->data.data() + first : nullptr;
    if (s.weights != nullptr) {
        if (packed) {
            kernels::rows_product_packed(in, ldi, rows, s.in_width,
                                         packed_[i].data() + first * s.in_width, width, bias, s.act,
                                         s.alpha, dst, n);
        } else {
            kernels::rows_product(in, ldi, rows, s.in_width, s.weights->data.data() + first, n,
                                  width, bias, s.act, s.alpha, dst, n);
        }
        if (s.other >= 0) {
            // The residual, added last, as the add op adds it to the finished step.
            kernels::add_forward(dst, n, source(s.other) + first, stride(s.other), rows, width, dst,
                                 n);
        }
        return;
    }
    for (Index r = 0; r < rows; ++r) {
        const float* xi = in + r * ldi + first;
        float* yi = dst + r * n;
        if (bias != nullptr) {
            // The bias op's sum, input first.
            for (Index j = 0; j < width; ++j) yi[j] = xi[j] + bias[j];
            kernels::apply_activation(s.act, s.alpha, yi, yi, width);
        } else {
            kernels::apply_activation(s.act, s.alpha, xi, yi, width);
        }
    }
}

void InferenceGraph::run_block(const float* x, Index ldx, Index rows, float* out, bool packed,
                               std::vector<Matrix>& buffers) const {
    const auto& steps = program_->steps();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        run_step(i, x, ldx, rows, out, packed, buffers, 0, steps[i].out_width);
    }
}

void InferenceGraph::ensure_workspaces(int threads) {
    const auto& widths = program_->widths();
    if (workspaces_.size() < static_cast<std::size_t>(threads)) workspaces_.resize(threads);
    for (int t = 0; t < threads; ++t) {
        auto& buffers = workspaces_[t];
        if (buffers.size() < widths.size()) buffers.resize(widths.size());
        for (std::size_t v = 1; v < widths.size(); ++v) {
            if (buffers[v].rows() < block_rows_ || buffers[v].cols() != widths[v]) {
                resize_matrix(buffers[v], block_rows_, widths[v]);
            }
        }
    }
}

void InferenceGraph::run_columns(const Eigen::Ref<const Matrix>& X, float* out, int threads) {
    ensure_workspaces(1);
    const Index rows = X.rows();
    const Index ldx = X.outerStride();
    const auto& steps = program_->steps();
    std::vector<Matrix>& buffers = workspaces_[0];
    kernels::run_on_team(threads, [&](int t, int sharing) {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            // Shares of whole column panels; every element is still summed on its
            // own, in order, so the split changes no value.
            Index first = 0, last = 0;
            kernels::share_of(steps[i].out_width, sharing, t, kColumnGrain, first, last);
            if (first < last) run_step(i, X.data(), ldx, rows, out, false, buffers, first, last);
            // Every thread reads the whole of this step's output in the next.
#pragma omp barrier
        }
    });
}

void InferenceGraph::poll_interrupt_and_recheck() {
    poll_interrupt();
    // The poll runs Python's signal handlers, which may have changed the model.
    check_model();
}

void InferenceGraph::run_native(const Eigen::Ref<const Matrix>& X, float* out) {
    const Index rows = X.rows();
    if (rows == 0) return;
    const Index ldx = X.outerStride();
    if (program_->output_value() == 0) {  // the model returns its input
        for (Index r = 0; r < rows; ++r) {
            std::copy_n(X.data() + r * ldx, input_cols_, out + r * output_cols_);
        }
        return;
    }
    if (rows <= kColumnRows) {
        const int threads = kernels::threads_for(work_per_row_ * static_cast<double>(rows),
                                                 widest_panels_, kMinColumnWorkPerThread);
        if (threads > 1) {
            run_columns(X, out, threads);
            return;
        }
    }
    const int threads =
        kernels::threads_for(work_per_row_ * static_cast<double>(rows),
                             (rows + kMinBlockRows - 1) / kMinBlockRows, kMinWorkPerThread);
    ensure_workspaces(threads);
    const bool packed = rows >= kPackRows;
    if (packed) ensure_packed();
    // Rows are handed out in rounds of about kWorkPerRound multiply-adds, with a
    // check for Ctrl-C between rounds; each thread takes an even share of a round
    // in whole groups of kMinBlockRows. Every row's values are its own whatever
    // block, share or thread computed it (the kernels sum each element alone).
    const Index unit = kMinBlockRows * threads;
    const Index round_rows =
        std::max<Index>(1, static_cast<Index>(kWorkPerRound / std::max(1.0, work_per_row_) /
                                              static_cast<double>(unit))) *
        unit;
    for (Index first = 0; first < rows; first += round_rows) {
        poll_interrupt_and_recheck();
        const Index count = std::min(round_rows, rows - first);
        auto run_share = [&](int t, int sharing) {
            Index mine = 0, end = 0;
            kernels::share_of(count, sharing, t, kMinBlockRows, mine, end);
            run_rows(X, first + mine, end - mine, out, packed, workspaces_[t]);
        };
        const bool pack_now = packed && first == 0;
        if (threads == 1) {
            if (pack_now) pack_weights_share(0, 1);
            run_share(0, 1);
        } else if (pack_now) {
            kernels::run_on_team(threads, [&](int t, int sharing) {
                if (t < sharing) pack_weights_share(t, sharing);
                // Every thread reads every packed panel.
#pragma omp barrier
                if (t < sharing) run_share(t, sharing);
            });
        } else {
            kernels::run_on_threads(threads, [&](int t) { run_share(t, threads); });
        }
    }
}

void InferenceGraph::ensure_packed() {
    const auto& steps = program_->steps();
    if (packed_.size() < steps.size()) packed_.resize(steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const DenseStep& s = steps[i];
        if (s.weights == nullptr) continue;
        const Index size = kernels::packed_weights_size(s.in_width, s.out_width);
        if (packed_[i].size() != size) {
            // Packing compares with what the buffer holds before writing.
            resize_matrix(packed_[i], 1, size);
            packed_[i].setZero();
        }
    }
}

void InferenceGraph::pack_weights_share(int t, int sharing) {
    const auto& steps = program_->steps();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const DenseStep& s = steps[i];
        if (s.weights == nullptr) continue;
        Index first = 0, last = 0;
        kernels::share_of(s.out_width, sharing, t, kColumnGrain, first, last);
        if (first >= last) continue;
        kernels::pack_weights(s.weights->data.data() + first, s.out_width, s.in_width, last - first,
                              packed_[i].data() + first * s.in_width);
    }
}

void InferenceGraph::run_rows(const Eigen::Ref<const Matrix>& X, Index first, Index count,
                              float* out, bool packed, std::vector<Matrix>& buffers) const {
    if (count <= 0) return;
    // Equal blocks, each within the cache's budget, rather than full blocks and a
    // short last one.
    const Index blocks = (count + block_rows_ - 1) / block_rows_;
    Index per_block = (count + blocks - 1) / blocks;
    per_block = (per_block + kMinBlockRows - 1) / kMinBlockRows * kMinBlockRows;
    const Index ldx = X.outerStride();
    for (Index r = first; r < first + count; r += per_block) {
        const Index n = std::min(per_block, first + count - r);
        run_block(X.data() + r * ldx, ldx, n, out + r * output_cols_, packed, buffers);
    }
}

void InferenceGraph::run_replay(const Eigen::Ref<const Matrix>& X, float* out) {
    const Index rows = X.rows();
    for (Index first = 0; first < rows; first += kReplayRows) {
        poll_interrupt_and_recheck();
        const Index n = std::min(kReplayRows, rows - first);
        resize_matrix(input_->data, n, input_cols_);
        input_->data = X.middleRows(first, n);
        try {
            autograd::run_forward(ops_);
            if (output_->data.rows() != n || output_->data.cols() != output_cols_) {
                throw std::runtime_error(
                    "InferenceGraph: the replayed forward pass returned shape " +
                    shape_text(output_->data) + " for " + std::to_string(n) +
                    " input rows; expected " + shape_text(n, output_cols_) + ".");
            }
        } catch (const std::runtime_error& failure) {
            unresized_.rethrow(failure, n);
        }
        std::copy_n(output_->data.data(), n * output_cols_, out + first * output_cols_);
    }
}

void InferenceGraph::run(const Eigen::Ref<const Matrix>& X, float* out) {
    if (program_) {
        run_native(X, out);
    } else {
        run_replay(X, out);
    }
}

}  // namespace zorvane::core
