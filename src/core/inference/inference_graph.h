// InferenceGraph: a model's forward pass traced once and replayed natively for
// prediction. A trace made only of the engine's own ops is lowered into a program
// of dense steps (product, bias and activation fused) that run on fixed blocks of
// rows, in parallel over blocks, straight from the caller's input into the
// caller's output. A trace that contains any other op (a Python-defined one, say)
// is replayed op by op on its tape, a few rows at a time. Either way every element
// of a row's prediction is computed from that row alone, by the same kernel,
// whatever the number of rows or threads. A trace whose shapes do not fit
// together, or that reads values computed in Python, is refused.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "autograd/tape.h"
#include "core/lowering/dense_program.h"
#include "core/lowering/trace_findings.h"
#include "core/lowering/unresized_outputs.h"
#include "layers/layer.h"

namespace zorvane::core {

class InferenceGraph {
public:
    explicit InferenceGraph(std::shared_ptr<Layer> model);

    // Held for the whole of a call, so that two threads never share the graph's
    // buffers; a call made from inside one of the graph's own calls (by a Python op)
    // is refused instead of waiting for itself.
    class Session {
    public:
        explicit Session(InferenceGraph& graph);
        // Takes the graph only if no other thread holds it; see owns_graph().
        Session(InferenceGraph& graph, std::try_to_lock_t);
        ~Session();
        Session(const Session&) = delete;
        Session& operator=(const Session&) = delete;

        bool owns_graph() const { return owns_; }

    private:
        InferenceGraph& graph_;
        bool owns_ = false;
    };

    // Runs the model's forward once on the first rows of X and lowers the recorded
    // ops; refuses (std::runtime_error) a trace that cannot be replayed faithfully.
    // Needs a Session.
    void trace(const Eigen::Ref<const Matrix>& X);
    // The same, but a refused trace is kept for describing instead of thrown
    // (then traced() stays false and predict traces again). Needs a Session.
    void lower(const Eigen::Ref<const Matrix>& X);

    // Traces on first use, then checks that X and the model still fit the trace;
    // returns the output width. Needs a Session.
    Index prepare(const Eigen::Ref<const Matrix>& X);

    // Writes the predictions for every row of X into out (X.rows() x output width,
    // row-major, contiguous). Needs a Session and a successful prepare; enters
    // Python only through Python-defined ops.
    void run(const Eigen::Ref<const Matrix>& X, float* out);

    bool traced() const { return traced_; }
    bool compiled() const { return program_ != nullptr; }
    // Whether a trace has been recorded, refused or not.
    bool recorded() const { return tape_ != nullptr; }
    // Why the last trace does not run compiled (or was refused); empty when it does.
    const std::string& why_not_compiled() const { return lowering_.why; }
    LoweringRefusal refusal() const { return lowering_.refusal; }
    const DenseProgram* program() const { return program_.get(); }
    Index input_cols() const { return input_cols_; }
    Index output_cols() const { return output_cols_; }
    const std::shared_ptr<Layer>& model() const { return model_; }

    // The recorded ops, in recording order, and names for the tensors they touch:
    // "input", "param<i>" (index into the model's parameters()), "t<j>" (the output
    // of recorded op j) or "other".
    const std::vector<std::shared_ptr<autograd::Op>>& recorded_ops() const;
    std::string tensor_name(const Tensor* t) const;
    const Tensor* output_tensor() const { return output_; }

    // The number of traces recorded so far (refused ones included), and what the
    // last one found (a layer used but not registered, say).
    std::uint64_t traces() const { return traces_; }
    const TraceFindings& trace_findings() const { return findings_; }

private:
    struct Entry {
        const void* address;  // a layer (rows, cols -1) or a parameter tensor
        Index rows;
        Index cols;
    };

    template <class Visit>
    void walk_model(Visit&& visit);
    void take_fingerprint();
    void take_step_operands();
    void check_model();
    void layout_blocks();
    // Columns [first, last) of step i's output for `rows` rows of x (the input).
    void run_step(std::size_t i, const float* x, Index ldx, Index rows, float* out, bool packed,
                  std::vector<Matrix>& buffers, Index first, Index last) const;
    void run_block(const float* x, Index ldx, Index rows, float* out, bool packed,
                   std::vector<Matrix>& buffers) const;
    // A few rows on `threads` threads, each computing its share of every step's
    // columns: each core then reads only its share of the weights, which stays in
    // its own cache from call to call.
    void run_columns(const Eigen::Ref<const Matrix>& X, float* out, int threads);
    void ensure_workspaces(int threads);
    // Sizes the per-call copies of the weights in the row kernels' packed layout;
    // pack_weights_share fills thread t's share of each step's panels.
    void ensure_packed();
    void pack_weights_share(int t, int sharing);
    // Rows [first, first + count) of X, in blocks that fit the cache.
    void run_rows(const Eigen::Ref<const Matrix>& X, Index first, Index count, float* out,
                  bool packed, std::vector<Matrix>& buffers) const;
    void poll_interrupt_and_recheck();
    void run_native(const Eigen::Ref<const Matrix>& X, float* out);
    void run_replay(const Eigen::Ref<const Matrix>& X, float* out);

    std::shared_ptr<Layer> model_;
    std::shared_ptr<autograd::Tape> tape_;            // the last trace; owns its tensors
    std::vector<std::shared_ptr<autograd::Op>> ops_;  // its ops, held even if the tape is reset
    Tensor* input_ = nullptr;
    const Tensor* output_ = nullptr;
    bool traced_ = false;
    Index input_cols_ = 0;
    Index output_cols_ = 0;
    Lowering lowering_;
    std::shared_ptr<const DenseProgram> program_;  // null when replayed op by op
    std::uint64_t traces_ = 0;
    TraceFindings findings_;
    UnresizedOutputs unresized_;  // names a Python-defined op a replay's failure is owed to

    std::vector<Entry> fingerprint_;
    // The layer tensors that the steps run by their ops read (Op::layer_tensors),
    // with their traced shapes: a layer the model does not register is in no
    // fingerprint, and its op reads them by their traced extents.
    struct OperandShape {
        const Tensor* tensor;
        Index rows;
        Index cols;
    };
    std::vector<OperandShape> step_operands_;
    std::vector<Layer*> walk_stack_;     // reused by every walk
    std::vector<const Tensor*> params_;  // parameters() order, for naming
    Index block_rows_ = 8;
    double work_per_row_ = 0.0;                    // multiply-adds
    Index widest_panels_ = 1;                      // column panels of the widest step
    std::vector<std::vector<Matrix>> workspaces_;  // per thread, per value
    std::vector<Matrix> packed_;                   // per step, the weights packed per call

    std::timed_mutex mutex_;
    std::atomic<std::thread::id> owner_{};
};

}  // namespace zorvane::core
