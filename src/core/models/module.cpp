#include "core/models/module.h"

#include <algorithm>
#include <stdexcept>

namespace zorvane::core {

bool Module::reaches(const Layer* target) const {
    for (const auto& child : children_) {
        if (child.get() == target) return true;
        if (auto* sub = dynamic_cast<const Module*>(child.get()); sub && sub->reaches(target)) {
            return true;
        }
    }
    return false;
}

std::shared_ptr<Layer> Module::add_module(std::shared_ptr<Layer> layer) {
    if (!layer) throw std::runtime_error("Module.add_module: layer must not be empty.");
    if (layer.get() == this) {
        throw std::runtime_error("Module.add_module: a module cannot be its own child.");
    }
    if (auto* sub = dynamic_cast<const Module*>(layer.get()); sub && sub->reaches(this)) {
        throw std::runtime_error(
            "Module.add_module: the layer already contains this module; registering it would "
            "make the module its own descendant.");
    }
    children_.push_back(layer);
    return layer;
}

std::vector<Tensor*> Module::parameters() {
    std::vector<Tensor*> result;
    result.reserve(2 * children_.size());
    for (const auto& child : children_) {
        std::vector<Tensor*> own = child->parameters();
        result.insert(result.end(), own.begin(), own.end());
    }
    return result;
}

Matrix Module::predict(const Eigen::Ref<const Matrix>& X) {
    auto tape = std::make_shared<Tape>(false);
    Tensor* input = tape->push_tensor(X, false);
    // The trampoline has already checked that the output outlives this call.
    const Tensor* output = forward(tape.get(), input);
    return output->data;
}

void require_forward_result(Layer& model, Tape& tape, Tensor* input, Tensor* output) {
    if (output == nullptr) {
        throw std::runtime_error("The model's forward returned no tensor.");
    }
    if (output == input || tape.owns(output)) return;
    const std::vector<Tensor*> params = model.parameters();
    if (std::find(params.begin(), params.end(), output) != params.end()) return;
    throw std::runtime_error(
        "The model's forward returned a tensor that does not belong to the tape it was given; "
        "return the output of a layer called with that tape.");
}

}  // namespace zorvane::core
