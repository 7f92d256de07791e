// Module: a layer made of child layers. It gathers their parameters in the one
// order shared by the weights file, the regularizer and the optimizers, runs
// inference on a fresh non-recording tape, and saves and loads weights.
// Its forward is supplied by a Python subclass through the PyModule trampoline.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/models/layer.h"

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

    const std::vector<std::shared_ptr<Layer>>& children() const { return children_; }

    // Runs forward on a tape of its own that records nothing; returns a copy of
    // the output. The tape is gone when this returns, whether it succeeds or not.
    Matrix predict(const Eigen::Ref<const Matrix>& X);

    void save_weights(const std::string& filepath);
    void load_weights(const std::string& filepath);

private:
    bool reaches(const Layer* target) const;

    std::vector<std::shared_ptr<Layer>> children_;
};

// A forward pass must hand back a tensor that outlives the Python objects it was
// reached through: one owned by the tape it ran on, its input, or a parameter of
// the model. Anything else may be freed the moment the call returns.
void require_forward_result(Layer& model, Tape& tape, Tensor* input, Tensor* output);

}  // namespace zorvane::core
