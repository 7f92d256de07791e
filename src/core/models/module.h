// Module: a layer made of child layers. It gathers their parameters in the one
// order shared by the weights file, the regularizer and the optimizers, runs
// inference on a fresh non-recording tape, and saves and loads weights.
// Its forward is supplied by a Python subclass through the PyModule trampoline.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "layers/layer.h"

namespace zorvane::core {

class Module : public Layer {
public:
    Module() = default;
    // Nested modules are released one after another rather than from inside each
    // other's destructors, so a chain of any depth cannot exhaust the stack.
    ~Module() override;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Appends `layer` to the children and returns it. Refuses a registration that
    // would make this module its own descendant.
    std::shared_ptr<Layer> add_module(std::shared_ptr<Layer> layer);

    // Children's parameters in registration order, depth-first through nested
    // modules. The tree is walked with a stack of its own, not by recursion.
    std::vector<Tensor*> parameters() override;

    // Children's saved, untrained tensors, in the same order as parameters().
    std::vector<Tensor*> state() override;

    // Runs forward on a tape that records nothing; returns a copy of the output.
    // The tape and its tensors are kept for the next call (one per thread predicting
    // at the same time), so repeated calls of one shape allocate nothing but the result.
    Matrix predict(const Eigen::Ref<const Matrix>& X);

    // The registered children, in registration order.
    const std::vector<std::shared_ptr<Layer>>& children() const { return children_; }

    void save_weights(const std::string& filepath);
    void load_weights(const std::string& filepath);

private:
    bool reaches(const Layer* target) const;
    std::shared_ptr<Tape> checkout_predict_tape();
    void return_predict_tape(std::shared_ptr<Tape> tape);

    std::vector<std::shared_ptr<Layer>> children_;
    std::mutex predict_tapes_mutex_;
    std::vector<std::shared_ptr<Tape>> predict_tapes_;  // idle, ready for reuse
};

// A forward pass must hand back a tensor that outlives the Python objects it was
// reached through: one owned by the tape it ran on, its input, or a parameter of
// the model. Anything else may be freed the moment the call returns.
void require_forward_result(Layer& model, Tape& tape, Tensor* input, Tensor* output);

}  // namespace zorvane::core
