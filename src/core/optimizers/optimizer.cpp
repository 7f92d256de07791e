#include "core/optimizers/optimizer.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

namespace zorvane::core {

void require_state_fits(const std::vector<Tensor*>& parameters, const std::vector<Matrix>& state,
                        const char* context, const char* what) {
    const auto refuse = [&](const std::string& why) {
        throw std::runtime_error(std::string(context) + ".set_state: " + why);
    };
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
        if (!p.requires_grad || same_shape(p.grad, p.data)) continue;
        throw std::runtime_error(std::string(context) + ": parameter " + std::to_string(i) +
                                 " has a gradient of shape " + shape_text(p.grad) +
                                 " but data of shape " + shape_text(p.data) + ".");
    }
}

void require_bound_shapes(const std::vector<Tensor*>& parameters, const std::vector<Matrix>& state,
                          const char* context) {
    require_gradients_match(parameters, context);
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        const Tensor& p = *parameters[i];
        if (p.requires_grad && !same_shape(state[i], p.data)) {
            throw std::runtime_error(std::string(context) + ": parameter " + std::to_string(i) +
                                     " changed shape from " + shape_text(state[i]) + " to " +
                                     shape_text(p.data) +
                                     " since the optimizer was bound; trace the graph again.");
        }
    }
}

std::vector<Matrix> zero_state(const std::vector<Tensor*>& parameters) {
    std::vector<Matrix> state;
    state.reserve(parameters.size());
    for (const Tensor* p : parameters)
        state.push_back(Matrix::Zero(p->data.rows(), p->data.cols()));
    return state;
}

std::vector<std::size_t> first_positions(const std::vector<Tensor*>& parameters) {
    std::vector<std::size_t> positions;
    positions.reserve(parameters.size());
    std::unordered_set<const Tensor*> seen;
    seen.reserve(parameters.size());
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (seen.insert(parameters[i]).second) positions.push_back(i);
    }
    return positions;
}

void require_in_range(const char* context, const char* name, float value, Range range) {
    const bool above_low = range.low_open ? value > range.low : value >= range.low;
    const bool below_high = range.high_open ? value < range.high : value <= range.high;
    if (std::isfinite(value) && above_low && below_high) return;
    std::ostringstream text;
    text << context << ": " << name << " must be a finite number in "
         << (range.low_open ? '(' : '[') << range.low << ", " << range.high
         << (range.high_open ? ')' : ']') << ", got " << value << ".";
    throw std::invalid_argument(text.str());
}

void Optimizer::set_parameters(const std::vector<Tensor*>& parameters,
                               std::shared_ptr<const void> owner) {
    std::vector<std::size_t> stepped = first_positions(parameters);
    params_ = parameters;
    stepped_.swap(stepped);
    params_owner_ = std::move(owner);
}

void Optimizer::step_at_rate(float rate) {
    class HeldRate {
    public:
        HeldRate(float& rate, float replacement) : rate_(rate), held_(rate) { rate_ = replacement; }
        ~HeldRate() { rate_ = held_; }
        HeldRate(const HeldRate&) = delete;
        HeldRate& operator=(const HeldRate&) = delete;

    private:
        float& rate_;
        float held_;
    };
    const HeldRate held(learning_rate_, rate);
    step();
}

}  // namespace zorvane::core
