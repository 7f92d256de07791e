/*
 * Trains a model by tracing its forward once and replaying the recorded ops on later batches.
 * trace_batch builds the tape and the replay and takes the first optimizer step; the passes then
 * load each batch into the same tensors and replay over them. fast_fit repeats whole passes,
 * watches the loss and puts the best weights back at the end. Calls that run or reconfigure the
 * graph hold a running flag, so they cannot overlap, while the fit history has its own mutex and
 * can be read during a fit.
 */
#include "core/training/jit_graph.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/training/interrupt.h"
#include "kernels/flush_denormals.h"

namespace zorvane::core {

JITGraph::JITGraph(std::shared_ptr<Layer> model_in, std::shared_ptr<Optimizer> optimizer_in,
                   std::shared_ptr<Loss> loss_in, std::shared_ptr<Regularizer> regularizer_in)
    : model_(std::move(model_in)),
      optimizer_(std::move(optimizer_in)),
      loss_fn_(std::move(loss_in)),
      regularizer_(std::move(regularizer_in)) {
    // The regularizer may be empty; penalty() then returns 0.
    if (!model_ || !optimizer_ || !loss_fn_) {
        throw std::runtime_error("JITGraph needs a model, an optimizer and a loss function.");
    }
}

JITGraph::~JITGraph() { release_tape(); }

// Leaves the raw tensor pointers as they are. With replay_ empty, require_traced refuses to run,
// so they are not followed until trace_batch has set them again.
void JITGraph::release_tape() {
    replay_.reset();  // it points into the tape's tensors
    if (tape_) tape_->reset();
    tape_.reset();
}

JITGraph::RunningGuard::RunningGuard(JITGraph& graph)
    : RunningGuard(graph,
                   "JITGraph is already running: trace_batch, fast_loop, evaluate and fast_fit "
                   "cannot be called from inside the same graph's replay or from two threads at "
                   "once.") {}

JITGraph::RunningGuard::RunningGuard(JITGraph& graph, const char* refusal)
    : running_(graph.running_) {
    // Throwing here means the destructor does not run, so a refused call leaves the flag with the
    // call that owns it.
    if (running_.exchange(true)) throw std::runtime_error(refusal);
}

JITGraph::RunningGuard::~RunningGuard() { running_.store(false); }

void JITGraph::set_schedule(std::shared_ptr<LearningRateSchedule> schedule) {
    const RunningGuard running_guard(
        *this,
        "JITGraph.schedule cannot be set while the graph runs (from inside its replay or from "
        "another thread); set it before trace_batch, fast_loop or fast_fit.");
    schedule_ = std::move(schedule);
    // The new schedule starts from its step 0, however many steps were taken before. Relaxed order
    // is enough because no other data is published through the counter.
    step_count_.store(0, std::memory_order_relaxed);
}

void JITGraph::set_step_count(std::int64_t steps) {
    const RunningGuard running_guard(
        *this,
        "JITGraph.step_count cannot be set while the graph runs (from inside its replay or from "
        "another thread).");
    if (steps < 0) {
        throw std::invalid_argument("JITGraph.step_count must be at least 0, got " +
                                    std::to_string(steps) + ".");
    }
    step_count_.store(steps, std::memory_order_relaxed);
}

// The rate of the next step, not of the last one: the count moves on after each step. After 50
// steps it asks the schedule for step 50, the first step having used step 0.
float JITGraph::learning_rate() const {
    const float base = optimizer_->learning_rate();
    return schedule_ ? schedule_->rate(step_count(), base) : base;
}

void JITGraph::step_optimizer() {
    // Without a schedule the optimizer steps exactly as it always has.
    if (schedule_) {
        optimizer_->step_at_rate(learning_rate());
    } else {
        optimizer_->step();
    }
    // Held at its largest value: a schedule's rate is long constant by then.
    const std::int64_t steps = step_count();
    if (steps < std::numeric_limits<std::int64_t>::max()) {
        step_count_.store(steps + 1, std::memory_order_relaxed);
    }
}

void JITGraph::require_traced() {
    // Both tests are needed: if building the replay fails in trace_batch, the output is already
    // set while replay_ is still empty.
    if (output_tensor_ == nullptr || !replay_) {
        throw std::runtime_error(
            "JITGraph has not been traced: call trace_batch with a DataLoader that has a batch "
            "before fast_loop, evaluate or fast_fit.");
    }
    // Which inner tensors Python holds now decides which steps run fused.
    replay_->prepare(&probe_);
}

void JITGraph::require_own_optimizer(const char* call) const {
    // Compared as parameter lists, once per call: the same tensors bound through
    // another model (one that shares this model's layers) are still this graph's.
    if (optimizer_->parameters() == params_) return;
    throw std::runtime_error(
        std::string("JITGraph.") + call +
        ": the optimizer has been bound to other parameters since this graph was traced "
        "(another JITGraph traced a batch with it), so its steps would no longer update this "
        "graph's model. Give each JITGraph an optimizer of its own, or call trace_batch on "
        "this graph again (which restarts the optimizer's state).");
}

// Traces and trains on the same batch, so it uses up one batch of the loader and takes one
// optimizer step: of 10 batches, 9 are left unless the loader is reset. A loader without a batch
// returns 0 and keeps an earlier trace usable.
float JITGraph::trace_batch(DataLoader& dataloader) {
    RunningGuard running_guard(*this);
    if (!dataloader.has_batch()) return 0.0f;

    // Untraced until the model's forward has returned: a failure before that must
    // not leave replays pointing into the tape released here.
    output_tensor_ = nullptr;
    release_tape();
    tape_ = std::make_shared<autograd::Tape>(true);

    Matrix features;
    Matrix targets;
    Matrix weights;
    dataloader.next_batch(features, targets, weights);
    input_tensor_ = tape_->push_tensor(features, false);
    target_tensor_ = tape_->push_tensor(targets, false);
    weight_tensor_ = dataloader.weighted() ? tape_->push_tensor(weights, false) : nullptr;

    params_ = model_->parameters();
    state_ = model_->state();
    // The positions index into params_, which has just been replaced; penalty() works them out
    // again.
    penalised_.reset();
    optimizer_->set_parameters(params_, model_);

    Trace trace = trace_forward(*model_, tape_, input_tensor_, [&] {
        return std::vector<const Tensor*>(params_.begin(), params_.end());
    });
    output_tensor_ = trace.output;
    replay_ = std::make_unique<TrainingReplay>(trace);
    // Moved out after the replay has been built, since the replay's constructor is given the whole
    // trace.
    findings_ = std::move(trace.findings);
    traces_ = traces_ + 1;

    float loss = loss_fn_->forward_weighted(output_tensor_, target_tensor_, batch_weights());
    // This batch goes backward through the tape itself, later ones through the replay. The penalty
    // comes between backward and the step, so that the optimizer sees its gradient as well.
    tape_->backward();
    loss = loss + penalty();
    step_optimizer();
    return loss;
}

void JITGraph::require_same_weighting(const DataLoader& dataloader) const {
    if (dataloader.weighted() == (weight_tensor_ != nullptr)) return;
    throw std::runtime_error(
        dataloader.weighted()
            ? "JITGraph was traced without sample weights but this DataLoader has them; "
              "trace the graph with a weighted loader."
            : "JITGraph was traced with sample weights but this DataLoader has none; give it "
              "sample_weight or trace the graph again.");
}

// Writes into the tensors the trace was recorded on, because the replayed ops read those and no
// others. Callers check the weighting first, so that the choice of overload fits the loader.
void JITGraph::load_batch(DataLoader& dataloader) {
    if (weight_tensor_ != nullptr) {
        dataloader.next_batch(input_tensor_->data, target_tensor_->data, weight_tensor_->data);
    } else {
        dataloader.next_batch(input_tensor_->data, target_tensor_->data);
    }
}

const Matrix* JITGraph::batch_weights() const {
    return weight_tensor_ != nullptr ? &weight_tensor_->data : nullptr;
}

float JITGraph::penalty() {
    if (!regularizer_) return 0.0f;
    // A batch weighs its rows, or the sum of its sample weights.
    const float batch_weight = weight_tensor_ != nullptr
                                   ? weight_tensor_->data.sum()
                                   : static_cast<float>(input_tensor_->data.rows());
    if (!penalised_) penalised_ = regularizer_->penalised_positions(params_);
    return regularizer_->apply_to_batch(params_, *penalised_, batch_weight);
}

// Returns null before the first trace. Otherwise it goes through prepare and begin as evaluate
// does, and so needs the guard, because both act on the replay.
const TrainingReplay* JITGraph::inspect_replay() {
    RunningGuard running_guard(*this);
    if (!replay_) return nullptr;
    replay_->prepare(&probe_);
    replay_->begin(false);
    return replay_.get();
}

// The loss call does more than report: it also leaves the gradient at the output that a following
// backward starts from.
float JITGraph::replay_forward() {
    replay_->forward();
    return loss_fn_->forward_weighted(output_tensor_, target_tensor_, batch_weights());
}

// One training batch on data already loaded: clear the gradients, replay forward and backward, add
// the penalty, step. A failure in the replay leaves before the penalty and the step, so the
// optimizer does not move the parameters on a half-finished gradient.
float JITGraph::train_step() {
    // Confident predictions leave subnormal probabilities in the loss gradient,
    // which the backward products would then carry at a fraction of their speed.
    const kernels::FlushDenormals flush;
    for (Tensor* p : optimizer_->parameters()) p->zero_grad();
    replay_->begin(true);
    float loss = 0.0f;
    try {
        loss = replay_forward();
        replay_->backward();
    } catch (const std::runtime_error& failure) {
        replay_->rethrow_failure(failure);
    }
    loss = loss + penalty();
    step_optimizer();
    return loss;
}

// Expects the caller to hold the guard and to have called require_traced; taking the guard here
// would refuse its own caller. It starts at the loader's current batch without a reset, and
// returns sum and count apart so that the caller does the averaging.
std::pair<float, std::uint64_t> JITGraph::train_pass(DataLoader& dataloader) {
    require_same_weighting(dataloader);
    float total = 0.0f;
    std::uint64_t count = 0;
    while (dataloader.has_batch()) {
        // Polled before the batch is loaded, so an interrupt falls between two complete steps.
        poll_interrupt();
        load_batch(dataloader);
        total = total + train_step();
        count = count + 1;
    }
    return {total, count};
}

// Holds the graph's running flag for as long as the pass lives, so that load, copy_from and train
// can be called one by one. If a check below throws, the guard member is already built and its
// destructor clears the flag.
JITGraph::SharedPass::SharedPass(JITGraph& graph, const DataLoader& loader)
    : graph_(graph), running_guard_(graph) {
    graph_.require_traced();
    graph_.require_own_optimizer("fast_loop");
    graph_.require_same_weighting(loader);
}

bool JITGraph::SharedPass::load(DataLoader& loader) {
    if (!loader.has_batch()) return false;
    graph_.load_batch(loader);
    return true;
}

// Gives this graph the batch another pass has loaded, without asking a loader for it again. The
// source must have been traced with weights whenever this graph was, since its weight tensor is
// read unchecked.
void JITGraph::SharedPass::copy_from(const SharedPass& source) {
    // Through resize_matrix, as the loader resizes them: a batch of another row
    // count must not free a buffer Python still views.
    const JITGraph& from = source.graph_;
    assign_matrix(graph_.input_tensor_->data, from.input_tensor_->data);
    assign_matrix(graph_.target_tensor_->data, from.target_tensor_->data);
    if (graph_.weight_tensor_ != nullptr) {
        assign_matrix(graph_.weight_tensor_->data, from.weight_tensor_->data);
    }
}

// Does not poll for interrupts, unlike train_pass; that is left to the caller.
float JITGraph::SharedPass::train() { return graph_.train_step(); }

std::pair<float, std::uint64_t> JITGraph::fast_loop(DataLoader& dataloader) {
    RunningGuard running_guard(*this);
    require_traced();
    require_own_optimizer("fast_loop");
    return train_pass(dataloader);
}

float JITGraph::evaluate(DataLoader& dataloader) {
    RunningGuard running_guard(*this);
    require_traced();
    return evaluate_pass(dataloader);
}

float JITGraph::evaluate_pass(DataLoader& dataloader) {
    require_same_weighting(dataloader);
    float sum = 0.0f;
    std::uint64_t count = 0;
    while (dataloader.has_batch()) {
        poll_interrupt();
        load_batch(dataloader);
        replay_->begin(false);
        float loss = 0.0f;
        try {
            loss = replay_forward();
        } catch (const std::runtime_error& failure) {
            replay_->rethrow_failure(failure);
        }
        loss = loss + penalty();
        sum = sum + loss;
        count = count + 1;
    }
    // The floor of 1 makes a loader without batches return 0 instead of dividing by zero.
    return sum / static_cast<float>(std::max<std::uint64_t>(count, 1));
}

namespace {

// An epoch without a batch has no loss: fast_fit would report 0 for it, and take
// that for an improvement, epoch after epoch.
void require_batch(const DataLoader& loader, const char* name) {
    if (loader.has_batch()) return;
    throw std::runtime_error(
        std::string("JITGraph.fast_fit: ") + name +
        " yields no batch in an epoch: it has no rows, or drop_last is set and "
        "batch_size exceeds its row count. Give it a smaller batch_size or "
        "drop_last=False.");
}

}  // namespace

// Needs an earlier trace_batch, and resets the loader, so the traced batch is trained on again.
// The best weights return both after an early stop and after the last epoch. An exception, such as
// an interrupt, skips the restore: the model keeps its latest weights and the history the epochs
// finished so far.
void JITGraph::fast_fit(DataLoader& dataloader, DataLoader* val_dataloader, int epochs, float tol,
                        int n_iter_no_change, bool verbose) {
    RunningGuard running_guard(*this);
    require_traced();
    require_own_optimizer("fast_fit");
    {
        FitHistory fresh;
        fresh.validated = val_dataloader != nullptr;
        // Held just for the swap, so a reader sees either the previous fit's history or the new
        // empty one.
        const std::lock_guard<std::mutex> lock(history_mutex_);
        history_ = std::move(fresh);
    }
    if (epochs <= 0) return;

    // With infinity as the start, a finite first loss improves on it under a finite tol. A NaN
    // loss makes the difference NaN, which compares false and counts as no improvement.
    float best_loss = std::numeric_limits<float>::infinity();
    int best_epoch = -1;
    int epochs_without_improvement = 0;
    std::vector<Matrix> best_weights;
    // 25 epochs print every 2nd one; fewer than 20 print each one, as the division gives 0 or 1.
    const int print_every = std::max(1, epochs / 10);

    for (int epoch = 0;;) {
        // Once per epoch as well as per batch, so that no epoch goes unpolled.
        poll_interrupt();
        dataloader.reset();
        require_batch(dataloader, "dataloader");
        if (val_dataloader != nullptr) {
            val_dataloader->reset();
            require_batch(*val_dataloader, "val_dataloader");
        }
        const auto [sum, count] = train_pass(dataloader);
        const float train_loss = sum / static_cast<float>(std::max<std::uint64_t>(count, 1));

        const float monitored =
            val_dataloader != nullptr ? evaluate_pass(*val_dataloader) : train_loss;

        {
            // The lock ends with this block, before report runs, so a progress callback can call
            // history() without deadlock.
            const std::lock_guard<std::mutex> lock(history_mutex_);
            history_->train_loss.push_back(train_loss);
            if (val_dataloader != nullptr) history_->val_loss.push_back(monitored);
            // Read after the epoch's steps, so a schedule's entry is the rate the next step would
            // use.
            history_->learning_rate.push_back(learning_rate());
        }

        if (verbose && (epoch % print_every == 0 || epoch == epochs - 1)) {
            std::ostringstream line;
            line << "Epoch " << epoch << " | Train Loss: " << train_loss;
            if (val_dataloader != nullptr) line << " | Val Loss: " << monitored;
            report(line.str());
        }

        // With tol 0.01 and best 0.50, a loss of 0.495 gains 0.005 and counts as stalled, but
        // best_loss stays 0.50. A later 0.485 is measured against that and gains 0.015, so slow
        // progress can still add up to an improvement.
        const float improvement = best_loss - monitored;
        if (improvement > tol) {
            best_loss = monitored;
            best_epoch = epoch;
            epochs_without_improvement = 0;
            // The running statistics go with the weights they were gathered for.
            std::vector<Matrix> snapshot;
            snapshot.reserve(params_.size() + state_.size());
            // Parameters first, then state: with 4 and 2 tensors, the state lies at 4 and 5, where
            // the restore looks for it.
            for (const Tensor* p : params_) snapshot.push_back(p->data);
            for (const Tensor* t : state_) snapshot.push_back(t->data);
            best_weights.swap(snapshot);
        } else {
            epochs_without_improvement = epochs_without_improvement + 1;
            // Stops on the n-th stalled epoch in a row: with 3, on the third. EpochBook goes one
            // further, as it compares with > instead.
            if (epochs_without_improvement >= n_iter_no_change) {
                if (verbose) {
                    report("Early stopping triggered at epoch " + std::to_string(epoch) +
                           ". Restoring best weights.");
                }
                break;
            }
        }
        epoch = epoch + 1;
        if (epoch >= epochs) break;
    }

    // Empty when no epoch improved, in which case the model keeps the weights of the last epoch.
    // The restore covers parameters and state; the optimizer and the step count stay where
    // training left them.
    if (!best_weights.empty()) {
        for (std::size_t i = 0; i < params_.size(); ++i) {
            assign_matrix(params_[i]->data, best_weights[i]);
        }
        for (std::size_t i = 0; i < state_.size(); ++i) {
            assign_matrix(state_[i]->data, best_weights[params_.size() + i]);
        }
        const std::lock_guard<std::mutex> lock(history_mutex_);
        history_->best_epoch = best_epoch;
    }
}

// fast_fit calls this with the running flag held, so a callback that tries to train or evaluate
// this graph is refused.
void JITGraph::report(const std::string& line) const {
    if (progress_) {
        progress_(line);
        return;
    }
    std::cout << line << '\n' << std::flush;
}

// Returns a copy made under the lock, so the caller's history does not change while the fit goes
// on.
std::optional<FitHistory> JITGraph::history() const {
    const std::lock_guard<std::mutex> lock(history_mutex_);
    return history_;
}

}  // namespace zorvane::core
