// TrainingReplay: one traced forward pass replayed forward and backward, the
// training step that JITGraph and FullBatchObjective share. It runs the lowered
// program's steps fused (dense steps, adds and concatenations, in a graph where a
// value may have several readers) where training can, else the recorded ops one
// by one. Either way it holds the recorded ops itself: Python may hold the
// traced tape and reset it, which must neither empty the replay nor free the
// layers only the ops own. Every tensor Python can still reach ends up as the
// op-by-op replay leaves it: a fused step writes its output's values and
// gradient (and, for an activation whose derivative reads its input, that input
// too), and a step any of whose inner tensors (a product's result before its
// bias, a value before its activation or its residual add) Python still holds
// runs its own ops instead. Only values nobody can see are skipped.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "autograd/tape.h"
#include "core/lowering/dense_program.h"
#include "core/lowering/trace.h"
#include "core/lowering/unresized_outputs.h"

namespace zorvane::core {

// Marks, for each tensor of `tensors`, whether something outside the engine (a
// Python object) can still reach it: visible[i] is set to 0 or 1. Supplied by the
// bindings; without one every tensor counts as reachable.
using VisibilityProbe =
    std::function<void(const std::vector<const Tensor*>& tensors, std::vector<char>& visible)>;

class TrainingReplay {
public:
    // The pass `trace` recorded.
    explicit TrainingReplay(const Trace& trace);

    // Decides the path of the next replays: asks `probe` which inner tensors of the
    // fused steps are still reachable and checks every shape the steps rely on.
    // Called at the start of every call that replays (allocates nothing once the
    // probe's buffers have grown).
    void prepare(const VisibilityProbe* probe);

    // Starts one replay: tells every op whether it trains or evaluates, picks the
    // path for the batch now in the input (the fused one only while every shape it
    // relies on holds) and, for a training step, clears what backward adds into,
    // except the parameters' gradients (the caller's).
    void begin(bool training);
    // Writes the output's values from the input's.
    void forward();
    // From the output's gradient (seeded by a loss) into the parameters' gradients.
    void backward();

    // Whether the last begin() chose the fused program; why not otherwise (empty
    // when it did).
    bool fused() const { return fused_; }
    const std::string& why_not_fused() const { return why_not_; }
    // The steps that run their own ops because Python holds one of their inner tensors.
    const std::vector<char>& steps_by_ops() const { return by_ops_; }
    const DenseProgram* program() const { return program_.get(); }

    // Rethrows a failure of this replay's forward, backward or loss, first naming
    // the Python-defined op that left its output unresized on a batch of another row
    // count, when one did.
    [[noreturn]] void rethrow_failure(const std::runtime_error& failure) const {
        unresized_.rethrow(failure, input_->data.rows());
    }

private:
    bool shapes_hold() const;
    bool takes_gradient(int value) const;
    void forward_step(const DenseStep& s);
    void backward_step(std::size_t k);
    void run_step_ops_backward(std::size_t k);

    std::shared_ptr<autograd::Tape> tape_;
    std::vector<std::shared_ptr<Op>> ops_;  // as recorded, whatever happens to the tape's log
    Tensor* input_;
    Tensor* output_;
    std::shared_ptr<const DenseProgram> program_;  // null unless training can run it fused
    std::string refusal_;                          // why it cannot, when null
    // Per step, per value it reads (DenseStep::reads order): whether backward
    // writes that value's gradient first, in reverse step order, and so assigns.
    std::vector<std::array<char, 2>> first_into_;
    bool fused_ = false;
    bool training_ = true;  // the mode the ops were last given (traced training)
    bool any_by_ops_ = false;
    std::string why_not_;
    std::vector<char> by_ops_;             // per step: Python holds an inner tensor
    std::vector<char> own_ops_;            // per step: runs its ops by kind (runs_its_ops)
    std::vector<const Tensor*> inner_;     // the fused steps' inner tensors, for the probe
    std::vector<std::size_t> inner_step_;  // the step of each
    std::vector<char> inner_visible_;
    Matrix column_sums_;  // the bias gradient's sums, kept for replay
    UnresizedOutputs unresized_;
};

}  // namespace zorvane::core
