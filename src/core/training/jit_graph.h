// JITGraph: the training engine. trace_batch runs the model's forward once onto a
// recording tape; every later batch is copied into the traced input and target
// tensors and trained by replaying the recorded ops, without calling the model's
// forward again and without allocating while batch shapes repeat.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "autograd/tape.h"
#include "core/data/data_loader.h"
#include "core/lowering/trace_findings.h"
#include "core/objectives/loss.h"
#include "core/objectives/regularizer.h"
#include "core/optimizers/learning_rate_schedule.h"
#include "core/optimizers/optimizer.h"
#include "core/training/training_replay.h"
#include "layers/layer.h"

namespace zorvane::core {

// Receives fast_fit's progress lines, without their line break. Without one they go
// to std::cout.
using ProgressSink = std::function<void(const std::string& line)>;

// What the last fast_fit measured, epoch by epoch.
struct FitHistory {
    std::vector<float> train_loss;  // the mean batch loss of each epoch run
    std::vector<float> val_loss;    // the validation loss of each epoch, when validated
    // The rate in force when each epoch ended: the one the next step would take.
    std::vector<float> learning_rate;
    bool validated = false;
    int best_epoch = -1;  // the epoch whose weights were put back; -1 when none were
};

class JITGraph {
public:
    // `regularizer` may be empty (no penalty); the other three may not.
    JITGraph(std::shared_ptr<Layer> model, std::shared_ptr<Optimizer> optimizer,
             std::shared_ptr<Loss> loss_fn, std::shared_ptr<Regularizer> regularizer);
    // Releases the recorded ops of the traced tape (see release_tape).
    ~JITGraph();
    JITGraph(const JITGraph&) = delete;
    JITGraph& operator=(const JITGraph&) = delete;

    // Traces one batch and performs the first update; returns its loss (with penalty).
    float trace_batch(DataLoader& dataloader);
    // Trains on the loader's remaining batches; returns (summed loss, batch count).
    std::pair<float, std::uint64_t> fast_loop(DataLoader& dataloader);
    // Average loss (with penalty) over the loader's remaining batches, no updates.
    float evaluate(DataLoader& dataloader);
    // Multi-epoch training with optional validation, early stopping and restoration
    // of the best epoch's weights (with the saved state, the running statistics,
    // of that epoch). Refuses a loader whose epoch yields no batch.
    void fast_fit(DataLoader& dataloader, DataLoader* val_dataloader, int epochs, float tol,
                  int n_iter_no_change, bool verbose);

    const std::shared_ptr<Layer>& model() const { return model_; }
    const std::shared_ptr<Optimizer>& optimizer() const { return optimizer_; }

    // The schedule every optimizer step of this graph takes its rate from, or null
    // for the optimizer's own learning rate (the base rate of a schedule, which
    // the optimizer keeps holding). Setting one, null included, restarts the step
    // count. Neither setter may run while the graph runs (std::runtime_error).
    const std::shared_ptr<LearningRateSchedule>& schedule() const { return schedule_; }
    void set_schedule(std::shared_ptr<LearningRateSchedule> schedule);
    // The optimizer steps this graph has taken since it was made or its schedule
    // was last set: trace_batch's update counts, a step that failed does not. May
    // be read while the graph runs in another thread.
    std::int64_t step_count() const { return step_count_.load(std::memory_order_relaxed); }
    // std::invalid_argument for a negative count.
    void set_step_count(std::int64_t steps);
    // The rate the next optimizer step will take.
    float learning_rate() const;

    // Tells the replays which tensors Python can still reach (see TrainingReplay).
    void set_visibility_probe(VisibilityProbe probe) { probe_ = std::move(probe); }
    // Where fast_fit's progress lines go; called from the thread that runs fast_fit.
    void set_progress_sink(ProgressSink sink) { progress_ = std::move(sink); }

    // The number of traces recorded so far, and what the last one found (a layer
    // used but not registered, a value computed outside the recorded ops).
    std::uint64_t traces() const { return traces_; }
    const TraceFindings& trace_findings() const { return findings_; }

    // The epochs of the last fast_fit, as far as it got; empty before the first.
    // May be read while fast_fit runs in another thread.
    std::optional<FitHistory> history() const;
    // The replay of the last trace (null while untraced), after deciding the path
    // the next replay takes. Not while the graph runs.
    const TrainingReplay* inspect_replay();

    class SharedPass;

private:
    // Marks the graph as running for the duration of one call. A Python-defined op
    // that calls back into its own graph, or a second thread, would otherwise
    // replace the tape while its ops are being walked.
    class RunningGuard {
    public:
        explicit RunningGuard(JITGraph& graph);
        // Refuses with `refusal` instead of the message naming the running calls.
        RunningGuard(JITGraph& graph, const char* refusal);
        ~RunningGuard();
        RunningGuard(const RunningGuard&) = delete;
        RunningGuard& operator=(const RunningGuard&) = delete;

    private:
        std::atomic<bool>& running_;
    };

    // Refuses an untraced graph; readies the replay for the calls that follow.
    void require_traced();
    // Refuses to train when the optimizer has been bound to other parameters since
    // this graph's trace (another graph traced with it): its steps would move those
    // parameters by this graph's gradients. `call` names the refused method.
    void require_own_optimizer(const char* call) const;
    // Lets go of the traced tape and empties its log: nothing replays it any more.
    // Python code may still hold the tape (it was handed to the model's forward),
    // but its recorded Python ops would otherwise keep the tape's tensors, which
    // they refer to, in a reference cycle until the garbage collector ran.
    void release_tape();
    // Refuses a loader whose sample weights (present or not) differ from the trace's.
    void require_same_weighting(const DataLoader& dataloader) const;
    void load_batch(DataLoader& dataloader);
    const Matrix* batch_weights() const;
    float penalty();
    // Replays the forward pass and returns the loss, without the penalty.
    float replay_forward();
    float train_step();
    // The optimizer's step at the rate in force, counted.
    void step_optimizer();
    // Trains on every remaining batch of the loader: (summed loss, batch count).
    std::pair<float, std::uint64_t> train_pass(DataLoader& dataloader);
    // Average loss (with penalty) over the remaining batches.
    float evaluate_pass(DataLoader& dataloader);
    // Hands one progress line to the sink, or prints it.
    void report(const std::string& line) const;

    std::shared_ptr<Layer> model_;
    std::shared_ptr<Optimizer> optimizer_;
    std::shared_ptr<Loss> loss_fn_;
    std::shared_ptr<Regularizer> regularizer_;  // may be empty
    std::shared_ptr<autograd::Tape> tape_;      // empty until the first trace
    Tensor* input_tensor_ = nullptr;            // (batch, features), owned by tape
    Tensor* target_tensor_ = nullptr;           // (batch, targets), owned by tape
    Tensor* weight_tensor_ = nullptr;           // (batch, 1) sample weights, or null
    Tensor* output_tensor_ = nullptr;           // null while untraced
    std::unique_ptr<TrainingReplay> replay_;    // null while untraced
    VisibilityProbe probe_;
    ProgressSink progress_;
    std::vector<Tensor*> params_;  // model.parameters() at the last trace
    std::vector<Tensor*> state_;   // model.state() at the last trace
    // The regularizer's penalised_positions(params_), worked out at the first
    // penalty after a trace, so that later batches allocate nothing for it.
    std::optional<std::vector<std::size_t>> penalised_;
    std::uint64_t traces_ = 0;
    TraceFindings findings_;
    mutable std::mutex history_mutex_;
    std::optional<FitHistory> history_;
    std::atomic<bool> running_{false};
    std::shared_ptr<LearningRateSchedule> schedule_;  // may be empty
    std::atomic<std::int64_t> step_count_{0};
};

// One part of a lockstep epoch for one graph: graphs that train on the same
// batches (the members of a lockstep group) take each batch from the loader once,
// into one of them, and the others copy it from there. While the pass lives the
// graph is held as fast_loop holds it; each batch then trains exactly as a
// fast_loop over the same loader would train it.
class JITGraph::SharedPass {
public:
    // fast_loop's checks against `loader`, which serves every graph of the pass.
    SharedPass(JITGraph& graph, const DataLoader& loader);
    // Loads the loader's next batch into this graph; false when none was left.
    bool load(DataLoader& loader);
    // Copies the batch `source` loaded.
    void copy_from(const SharedPass& source);
    // One training step on the batch in place; returns its loss (with penalty).
    float train();

private:
    JITGraph& graph_;
    RunningGuard running_guard_;
};

}  // namespace zorvane::core
