/*
 * Holds the checks shared by the optimizers and the regularizer, and the base class's binding of a
 * parameter list. Each check returns quietly when its input fits and otherwise throws, naming the
 * caller through `context`. None of them changes its arguments, so callers can run them ahead of
 * their first write.
 */
#include "core/optimizers/optimizer.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace zorvane::core {

void require_state_fits(const std::vector<Tensor*>& parameters, const std::vector<Matrix>& state,
                        const char* context, const char* what) {
    const auto refuse = [&](const std::string& why) {
        throw std::runtime_error(std::string(context) + ".set_state: " + why);
    };
    // Has to come first: the loop below uses the state's indices on the parameter list.
    if (state.size() != parameters.size()) {
        refuse("the optimizer is bound to " + std::to_string(parameters.size()) +
               " parameters, but the state has " + std::to_string(state.size()) + " " + what + "." +
               (parameters.empty()
                    ? " Trace a batch with it first: that binds it to the parameters."
                    : ""));
    }
    for (std::size_t i = 0; i < state.size(); ++i) {
        if (!same_shape(state[i], parameters[i]->data)) {
            refuse("parameter " + std::to_string(i) + " has shape " +
                   shape_text(parameters[i]->data) + " but its " + what + " entry has shape " +
                   shape_text(state[i]) + ".");
        }
        if (!state[i].allFinite()) {
            refuse("the " + std::string(what) + " entry of parameter " + std::to_string(i) +
                   " holds a value that is not finite.");
        }
    }
}

void require_gradients_match(const std::vector<Tensor*>& parameters, const char* context) {
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        const Tensor& p = *parameters[i];
        // A frozen parameter may hold a gradient of any shape, since update_parameters passes over
        // it.
        if (!p.requires_grad || same_shape(p.grad, p.data)) continue;
        throw std::runtime_error(std::string(context) + ": parameter " + std::to_string(i) +
                                 " has a gradient of shape " + shape_text(p.grad) +
                                 " but data of shape " + shape_text(p.data) + ".");
    }
}

void require_in_range(const char* context, const char* name, float value, Range range) {
    const bool above_low = range.low_open ? value > range.low : value >= range.low;
    const bool below_high = range.high_open ? value < range.high : value <= range.high;
    // The finite test is needed besides the comparisons, because infinity would pass a closed
    // infinite end. NaN fails it as well as both comparisons.
    if (std::isfinite(value) && above_low && below_high) return;
    std::ostringstream text;
    // Brackets follow the open flags, as in "(0, inf)" for a learning rate or "[0, 1]" for a
    // momentum.
    text << context << ": " << name << " must be a finite number in "
         << (range.low_open ? '(' : '[') << range.low << ", " << range.high
         << (range.high_open ? ')' : ']') << ", got " << value << ".";
    throw std::invalid_argument(text.str());
}

void Optimizer::set_parameters(const std::vector<Tensor*>& parameters,
                               std::shared_ptr<const void> owner) {
    // Copies the pointers, not the tensors. The list is replaced before the old owner is released,
    // so params_ no longer points at tensors that the release may destroy. With a null owner, the
    // caller must keep the tensors alive.
    params_ = parameters;
    params_owner_ = std::move(owner);
}

}  // namespace zorvane::core
