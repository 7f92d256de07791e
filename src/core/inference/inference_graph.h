// InferenceGraph: a model's forward pass traced once and replayed natively for
// prediction. A trace made only of the engine's own ops is compiled into a list of
// dense steps (product, bias and activation fused) that run on fixed blocks of rows,
// in parallel over blocks, straight from the caller's input into the caller's
// output. A trace that contains any other op (a Python-defined one, say) is replayed
// op by op on its tape, a few rows at a time. Either way every element of a row's
// prediction is computed from that row alone, by the same kernel, whatever the
// number of rows or threads.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "autograd/ops/matrix_product.h"
#include "autograd/tape.h"
#include "core/models/layer.h"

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

    // Runs the model's forward once on the first rows of X and compiles the recorded
    // ops. Needs a Session.
    void trace(const Eigen::Ref<const Matrix>& X);

    // Traces on first use, then checks that X and the model still fit the trace;
    // returns the output width. Needs a Session.
    Index prepare(const Eigen::Ref<const Matrix>& X);

    // Writes the predictions for every row of X into out (X.rows() x output width,
    // row-major, contiguous). Needs a Session and a successful prepare; enters
    // Python only through Python-defined ops.
    void run(const Eigen::Ref<const Matrix>& X, float* out);

    bool traced() const { return traced_; }
    bool compiled() const { return compiled_; }
    Index input_cols() const { return input_cols_; }
    Index output_cols() const { return output_cols_; }
    const std::shared_ptr<Layer>& model() const { return model_; }

    // The recorded ops, in recording order, and names for the tensors they touch:
    // "input", "param<i>" (index into the model's parameters()), "t<j>" (the output
    // of recorded op j) or "other".
    const std::vector<std::shared_ptr<autograd::Op>>& recorded_ops() const;
    std::string tensor_name(const Tensor* t) const;
    const Tensor* output_tensor() const { return output_; }

private:
    struct Entry {
        const void* address;  // a layer (rows, cols -1) or a parameter tensor
        Index rows;
        Index cols;
    };
    // Element-wise functions that are not fused into a product's epilogue.
    enum class Smooth { none, tanh, sigmoid };
    struct Step {
        int in = 0;                       // value read (0 is the input)
        int out = 0;                      // value written
        const Tensor* weights = nullptr;  // product step when set
        const Tensor* bias = nullptr;
        Index rows_w = 0;  // weights shape at compile time
        Index cols_w = 0;
        autograd::ops::Activation act = autograd::ops::Activation::none;
        float alpha = 0.0f;
        Smooth smooth = Smooth::none;  // applied after bias and act
        Index in_width = 0;
        Index out_width = 0;
    };

    template <class Visit>
    void walk_model(Visit&& visit);
    void take_fingerprint();
    void check_model();
    void compile();
    void run_block(const float* x, Index rows, float* out, bool packed,
                   std::vector<Matrix>& buffers) const;
    void run_native(const Eigen::Ref<const Matrix>& X, float* out);
    void run_replay(const Eigen::Ref<const Matrix>& X, float* out);

    std::shared_ptr<Layer> model_;
    std::shared_ptr<autograd::Tape> tape_;  // the last trace; owns its tensors and ops
    Tensor* input_ = nullptr;
    const Tensor* output_ = nullptr;
    bool traced_ = false;
    bool compiled_ = false;
    Index input_cols_ = 0;
    Index output_cols_ = 0;

    std::vector<Entry> fingerprint_;
    std::vector<Layer*> walk_stack_;     // reused by every walk
    std::vector<const Tensor*> params_;  // parameters() order, for naming
    std::vector<Step> steps_;
    std::vector<Index> widths_;  // per value
    int output_value_ = 0;
    Index block_rows_ = 8;
    std::vector<std::vector<Matrix>> workspaces_;  // per thread, per value
    std::vector<Matrix> packed_;                   // per step, the weights packed per call

    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
};

}  // namespace zorvane::core
