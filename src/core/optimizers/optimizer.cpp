#include "core/optimizers/optimizer.h"

#include <algorithm>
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

namespace {

// The gradient norm is summed in blocks of this many elements: one partial sum
// per block, each computed whole by one thread, then the partials added in block
// order. The blocks do not depend on the thread count, so neither does the norm.
constexpr Index kNormBlock = 1 << 13;
// Shared out to threads from the size at which the update is (update_parameters):
// the sum reads every element once, as the update does, and does less with it.
constexpr double kMinNormElementsPerThread = 1 << 15;

// Number of norm blocks over the tracked gradients at `positions`.
std::size_t norm_blocks(const std::vector<Tensor*>& parameters,
                        const std::vector<std::size_t>& positions) {
    std::size_t blocks = 0;
    for (const std::size_t i : positions) {
        const Tensor* p = parameters[i];
        if (p->requires_grad)
            blocks += static_cast<std::size_t>((p->grad.size() + kNormBlock - 1) / kNormBlock);
    }
    return blocks;
}

// The sum of squares of n floats, in double precision. The square of a float is
// exact in double, so only the additions round; four running sums, added in a
// fixed order at the end, let the compiler keep them in one vector register.
double sum_of_squares(const float* __restrict g, Index n) {
    double lanes[4] = {0.0, 0.0, 0.0, 0.0};
    Index k = 0;
    for (; k + 4 <= n; k += 4) {
        for (int j = 0; j < 4; ++j) {
            const double x = g[k + j];
            lanes[j] += x * x;
        }
    }
    for (; k < n; ++k) {
        const double x = g[k];
        lanes[0] += x * x;
    }
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

}  // namespace

void Optimizer::set_parameters(const std::vector<Tensor*>& parameters,
                               std::shared_ptr<const void> owner) {
    std::vector<std::size_t> stepped = first_positions(parameters);
    std::vector<double> partials(norm_blocks(parameters, stepped), 0.0);
    params_ = parameters;
    stepped_.swap(stepped);
    norm_partials_.swap(partials);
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

void Optimizer::set_max_grad_norm(std::optional<double> limit) {
    if (limit) {
        // Checked as given and as held: a positive value too small or too large
        // for a float would clip every gradient to zero, or never.
        const float held = static_cast<float>(*limit);
        if (!(std::isfinite(*limit) && *limit > 0.0 && std::isfinite(held) && held > 0.0f)) {
            std::ostringstream text;
            text << "max_grad_norm must be a positive finite number (or None to turn clipping "
                    "off), got "
                 << *limit << ".";
            throw std::invalid_argument(text.str());
        }
        max_grad_norm_ = held;
    } else {
        max_grad_norm_.reset();
    }
}

void Optimizer::clip_gradients() {
    // A parameter may have been resized since binding (an update rule without
    // per-parameter state allows that): the partials then grow, once.
    const std::size_t blocks = norm_blocks(params_, stepped_);
    if (norm_partials_.size() < blocks) norm_partials_.resize(blocks);
    double elements = 0.0;
    for (const std::size_t i : stepped_) {
        if (params_[i]->requires_grad) elements += static_cast<double>(params_[i]->grad.size());
    }
    const int threads =
        kernels::threads_for(elements, static_cast<Index>(blocks), kMinNormElementsPerThread);
    double* partials = norm_partials_.data();
    kernels::run_on_threads(threads, [&](int t) {
        std::size_t block = 0;
        for (const std::size_t i : stepped_) {
            const Tensor* p = params_[i];
            if (!p->requires_grad) continue;
            const float* g = p->grad.data();
            const Index n = p->grad.size();
            for (Index first = 0; first < n; first += kNormBlock, ++block) {
                if (static_cast<int>(block % static_cast<std::size_t>(threads)) != t) continue;
                partials[block] = sum_of_squares(g + first, std::min(kNormBlock, n - first));
            }
        }
    });
    double squares = 0.0;
    for (std::size_t b = 0; b < blocks; ++b) squares += partials[b];

    // The norm held as a float, then the coefficient in float arithmetic as
    // PyTorch's clip_grad_norm_ forms it: the reciprocal of norm + 1e-6 times the
    // limit, at most 1. A non-finite norm gives a coefficient of 0 or NaN, which
    // carries into the gradients rather than being hidden.
    const float norm = static_cast<float>(std::sqrt(squares));
    const float coefficient = std::min((1.0f / (norm + 1e-6f)) * *max_grad_norm_, 1.0f);
    if (coefficient == 1.0f) return;  // multiplying by 1 would change no bit
    update_parameters(params_, stepped_, [&, coefficient](std::size_t i, Index first, Index last) {
        float* __restrict g = params_[i]->grad.data();
        for (Index k = first; k < last; ++k) g[k] = g[k] * coefficient;
    });
}

}  // namespace zorvane::core
