#include "core/models/module.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>
#include <utility>

namespace zorvane::core {

namespace {
// Children of modules being destroyed on this thread, released by the outermost
// destructor; null while no module destructor runs.
thread_local std::vector<std::shared_ptr<Layer>>* pending_release = nullptr;
}  // namespace

Module::~Module() {
    if (pending_release != nullptr) {
        for (auto& child : children_) pending_release->push_back(std::move(child));
        return;
    }
    std::vector<std::shared_ptr<Layer>> pending = std::move(children_);
    pending_release = &pending;
    while (!pending.empty()) {
        std::shared_ptr<Layer> last = std::move(pending.back());
        pending.pop_back();
        last.reset();  // a module dying here hands its children to `pending`
    }
    pending_release = nullptr;
}

bool Module::reaches(const Layer* target) const {
    std::vector<const Module*> stack{this};
    std::unordered_set<const Module*> seen{this};
    while (!stack.empty()) {
        const Module* module = stack.back();
        stack.pop_back();
        for (const auto& child : module->children_) {
            if (child.get() == target) return true;
            auto* sub = dynamic_cast<const Module*>(child.get());
            if (sub != nullptr && seen.insert(sub).second) stack.push_back(sub);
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

namespace {

// The tensors `take` gives for every layer below `root` that is not a module, in
// registration order, depth-first.
template <class Take>
std::vector<Tensor*> gather_leaves(const Module& root, std::size_t reserve, Take take) {
    std::vector<Tensor*> result;
    result.reserve(reserve);
    // (module, index of its next child): the path from the root to the module whose
    // children are being collected.
    std::vector<std::pair<const Module*, std::size_t>> path{{&root, 0}};
    while (!path.empty()) {
        const Module* module = path.back().first;
        const std::size_t next = path.back().second;
        if (next == module->children().size()) {
            path.pop_back();
            continue;
        }
        path.back().second = next + 1;
        Layer* child = module->children()[next].get();
        if (auto* sub = dynamic_cast<const Module*>(child)) {
            path.emplace_back(sub, 0);
            continue;
        }
        std::vector<Tensor*> own = take(*child);
        result.insert(result.end(), own.begin(), own.end());
    }
    return result;
}

}  // namespace

std::vector<Tensor*> Module::parameters() {
    return gather_leaves(*this, 2 * children_.size(), [](Layer& l) { return l.parameters(); });
}

std::vector<Tensor*> Module::state() {
    return gather_leaves(*this, 0, [](Layer& l) { return l.state(); });
}

namespace {
// Idle predict tapes kept per module: enough for the threads of one machine
// predicting with one model at once; more are created when needed and dropped.
constexpr std::size_t kIdlePredictTapes = 4;
}  // namespace

std::shared_ptr<Tape> Module::checkout_predict_tape() {
    {
        // Idle tapes were cleaned when they came back (see return_predict_tape).
        std::lock_guard<std::mutex> lock(predict_tapes_mutex_);
        if (!predict_tapes_.empty()) {
            std::shared_ptr<Tape> tape = std::move(predict_tapes_.back());
            predict_tapes_.pop_back();
            return tape;
        }
    }
    return std::make_shared<Tape>(false);
}

void Module::return_predict_tape(std::shared_ptr<Tape> tape) {
    // A tape that Python code kept hold of during the forward pass is left to it.
    if (tape.use_count() != 1) return;
    // The forward pass may have switched the tape to recording and left ops on it.
    // They are released here, before the lock is taken: a Python op's finalizer may
    // predict with this very model. Released now rather than at the next checkout,
    // an idle tape also keeps no Python object alive.
    tape->reset();
    tape->set_record_ops(false);
    std::lock_guard<std::mutex> lock(predict_tapes_mutex_);
    if (predict_tapes_.size() < kIdlePredictTapes) predict_tapes_.push_back(std::move(tape));
}

Matrix Module::predict(const Eigen::Ref<const Matrix>& X) {
    struct Checkout {
        Module& module;
        std::shared_ptr<Tape> tape;
        ~Checkout() {
            try {
                module.return_predict_tape(std::move(tape));
            } catch (...) {  // out of memory for the idle list: the tape is simply dropped
            }
        }
    } checkout{*this, checkout_predict_tape()};
    Tensor* input = checkout.tape->push_tensor(X, false);
    // The trampoline has already checked that the output outlives this call.
    const Tensor* output = forward(checkout.tape.get(), input);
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
