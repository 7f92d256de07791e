// Optimizer: the update rule. The training graph binds it to the model's
// parameter list once per trace and calls step() after every training batch.
// It reads gradients, writes parameter values, and never clears or allocates
// tensors. With a max_grad_norm set it also scales the gradients down before
// updating, so that their global norm is at most that limit.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "autograd/tensor.h"
#include "kernels/threads.h"

namespace zorvane::core {

using autograd::Tensor;

class Optimizer {
public:
    explicit Optimizer(float learning_rate) : learning_rate_(learning_rate) {}
    virtual ~Optimizer() = default;

    // Replaces the bound list. `owner` keeps the tensors' owner (the model) alive
    // for as long as this optimizer may step them, even after the graph that bound
    // them is gone.
    virtual void set_parameters(const std::vector<Tensor*>& parameters,
                                std::shared_ptr<const void> owner = nullptr);
    virtual void step() = 0;

    // The bound list as given: a tensor of a layer the model uses twice is listed
    // at each of its positions, but stepped once (see first_positions); the state
    // entries of its later positions stay as they were bound.
    const std::vector<Tensor*>& parameters() const { return params_; }
    const std::shared_ptr<const void>& parameters_owner() const { return params_owner_; }

    // The step size may change between steps (learning-rate schedules); the next
    // step() uses the new value, without re-binding or touching any state.
    float learning_rate() const { return learning_rate_; }
    void set_learning_rate(float learning_rate) { learning_rate_ = learning_rate; }
    // One step() at `rate` in place of the held learning rate, which is put back
    // afterwards, also when the step throws: how a learning-rate schedule drives any
    // update rule (each reads learning_rate_ in its step) while the rate its user
    // set stays the one the optimizer reports.
    void step_at_rate(float rate);

    // The limit on the gradients' global 2-norm, or none (the default: gradients
    // are used as they are). Like the step size it may change between steps.
    // set_max_grad_norm refuses (std::invalid_argument) a limit that is not a
    // positive finite number once held as a float.
    std::optional<float> max_grad_norm() const { return max_grad_norm_; }
    void set_max_grad_norm(std::optional<double> limit);

protected:
    // update_parameters (below) over the positions step() updates, after clipping
    // the gradients when a limit is set. Every update rule calls it once per step,
    // after its checks, so a refused step leaves the gradients as they were too.
    template <class Update>
    void update_stepped(Update&& update);

    std::vector<Tensor*> params_;       // not owned; kept valid by params_owner
    std::vector<std::size_t> stepped_;  // first_positions(params_), the positions step() updates
    float learning_rate_;
    std::shared_ptr<const void> params_owner_;

private:
    // Scales the gradients of the stepped positions by min(1, limit / (norm + 1e-6)),
    // norm being their global 2-norm, each tensor counted once.
    void clip_gradients();

    std::optional<float> max_grad_norm_;
    // One partial sum of squares per block of gradient elements (see clip_gradients),
    // sized when the optimizer is bound so that steps do not allocate.
    std::vector<double> norm_partials_;
};

// Refuses a tracked parameter whose gradient no longer has its data's shape (the
// optimizers and the regularizer both write gradients or values by position);
// checked for the whole list before anything is written.
// Refuses saved per-parameter state (moments, velocities) that does not fit the
// bound parameters: one finite matrix per parameter, shaped like its data. Checked
// whole before anything changes; `what` names the state in messages.
void require_state_fits(const std::vector<Tensor*>& parameters, const std::vector<Matrix>& state,
                        const char* context, const char* what);

void require_gradients_match(const std::vector<Tensor*>& parameters, const char* context);

// What every step checks first: each gradient fits its parameter, and each
// parameter that trains still has the shape of its per-parameter state (`state`,
// bound with it: moments, velocities), since a state laid out for other shapes
// would be read out of bounds.
void require_bound_shapes(const std::vector<Tensor*>& parameters, const std::vector<Matrix>& state,
                          const char* context);

// One zero matrix per parameter, shaped like its data: the state an optimizer
// starts from when it is bound.
std::vector<Matrix> zero_state(const std::vector<Tensor*>& parameters);

// The positions of `parameters` that hold a tensor for the first time, in order.
// A model that uses one layer twice (Sequential(layer, relu, layer), or a module
// that registers the layer twice) lists that layer's tensors at two positions.
// Backward has already summed both uses into the tensor's one gradient, so the
// tensor is stepped and penalised once, at its first position, as if the layer
// were registered once. Worked out once per bound list, never per step; for a
// list without repeats it is every position.
std::vector<std::size_t> first_positions(const std::vector<Tensor*>& parameters);

// Calls update(i, first, last) for every position i in `positions` (first_positions
// of the list) whose parameter tracks gradients, with ranges of its elements that
// together cover it once. A large model's update is shared out to the threads;
// every element is updated on its own, so the split changes no value.
template <class Update>
void update_parameters(const std::vector<Tensor*>& parameters,
                       const std::vector<std::size_t>& positions, Update&& update) {
    // Re-measured by benchmarks/kernel_thresholds.cpp: `optimizer-threads`.
    constexpr double kMinElementsPerThread = 1 << 15;
    constexpr Index kGrain = 64;  // whole cache lines
    double total = 0.0;
    for (const std::size_t i : positions) {
        const Tensor* p = parameters[i];
        if (p->requires_grad) total += static_cast<double>(p->data.size());
    }
    const int threads = kernels::threads_for(
        total, static_cast<Index>(total / kMinElementsPerThread), kMinElementsPerThread);
    kernels::run_on_threads(threads, [&](int t) {
        for (const std::size_t i : positions) {
            if (!parameters[i]->requires_grad) continue;
            Index first = 0, last = 0;
            kernels::share_of(parameters[i]->data.size(), threads, t, kGrain, first, last);
            if (first < last) update(i, first, last);
        }
    });
}

template <class Update>
void Optimizer::update_stepped(Update&& update) {
    if (max_grad_norm_) clip_gradients();
    update_parameters(params_, stepped_, std::forward<Update>(update));
}

// The interval a hyperparameter must lie in; an end is excluded where `*_open`.
// An infinite end admits every finite value on that side; NaN is never inside.
struct Range {
    float low;
    bool low_open;
    float high;
    bool high_open;
};

// Refuses (std::invalid_argument) a hyperparameter outside `range`, or not finite:
// a value out of range trains straight to NaN or diverges instead of failing.
void require_in_range(const char* context, const char* name, float value, Range range);

}  // namespace zorvane::core
