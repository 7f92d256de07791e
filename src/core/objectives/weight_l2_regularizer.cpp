/*
 * Adds an L2 penalty's gradient to chosen parameters and returns the penalty's value. The
 * constructor keeps a list of positions, penalised_positions checks it against an actual parameter
 * list and drops repeated tensors, and apply_to_batch works on the list it is handed. That call
 * adds to gradients already in place, so calling it twice for one batch counts the penalty twice.
 */
#include "core/objectives/weight_l2_regularizer.h"

#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/optimizers/optimizer.h"

namespace zorvane::core {

WeightL2Regularizer::WeightL2Regularizer(float alpha, std::vector<std::int64_t> positions)
    : alpha_(alpha), positions_(std::move(positions)) {
    // Reads the member because the argument of the same meaning has been moved from. Refusing
    // negatives here is what keeps the unsigned cast in penalised_positions lossless.
    for (std::int64_t p : positions_) {
        if (p < 0) {
            throw std::runtime_error("WeightL2Regularizer: positions must be >= 0, got " +
                                     std::to_string(p) + ".");
        }
    }
}

std::vector<std::size_t> WeightL2Regularizer::penalised_positions(
    const std::vector<Tensor*>& parameters) const {
    std::vector<std::size_t> chosen;
    chosen.reserve(positions_.size());
    std::unordered_set<const Tensor*> seen;
    for (std::int64_t p : positions_) {
        if (static_cast<std::uint64_t>(p) >= parameters.size()) {
            throw std::runtime_error("WeightL2Regularizer: position " + std::to_string(p) +
                                     " is past the " + std::to_string(parameters.size()) +
                                     " parameters of the model.");
        }
        const auto position = static_cast<std::size_t>(p);
        // Compares tensor addresses, not positions: if positions 0 and 2 hold the same tensor, {0,
        // 2} yields {0}.
        if (seen.insert(parameters[position]).second) chosen.push_back(position);
    }
    return chosen;
}

float WeightL2Regularizer::apply_to_batch(const std::vector<Tensor*>& parameters,
                                          const std::vector<std::size_t>& positions,
                                          float batch_weight) {
    require_gradients_match(parameters, "WeightL2Regularizer");
    const float coefficient = alpha_ / batch_weight;
    // The squares accumulate in kLanes interleaved partial sums, added together at
    // the end: one running sum would chain every multiply-add on the one before
    // it, and the penalty would cost more than the step's products.
    constexpr Index kLanes = 16;
    float lanes[kLanes] = {};
    float tail = 0.0f;
    for (const std::size_t position : positions) {
        // Positions are not range-checked here, so they must come from penalised_positions for
        // this same list.
        Tensor* p = parameters[position];
        if (!p->requires_grad) continue;
        const float* d = p->data.data();
        float* g = p->grad.data();
        const Index n = p->data.size();
        for (Index k = 0; k < n; ++k) g[k] = d[k] * coefficient + g[k];
        // With n = 35, whole is 32 and the last 3 elements go to tail.
        const Index whole = n - n % kLanes;
        for (Index k = 0; k < whole; k += kLanes) {
            for (Index lane = 0; lane < kLanes; ++lane) {
                lanes[lane] = d[k + lane] * d[k + lane] + lanes[lane];
            }
        }
        for (Index k = whole; k < n; ++k) tail = d[k] * d[k] + tail;
    }
    float sum = tail;
    for (float lane : lanes) sum += lane;
    // With alpha 0.5 and batch weight 2 the coefficient is 0.25, so a single weight of 2 gains 0.5
    // in its gradient and costs 0.25 * 0.5 * 4 = 0.5.
    return (coefficient * 0.5f) * sum;
}

}  // namespace zorvane::core
