/*
 * Holds the argument checks and the row averaging that the concrete losses share. A constructor
 * narrows per-column weights once through column_weights; each call then checks shapes and the
 * weight count and builds a RowMean before it writes a gradient. Bad constructor arguments and
 * weight counts raise std::invalid_argument, mismatched batches std::runtime_error.
 */
#include "core/objectives/loss.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace zorvane::core {

void require_matching_targets(const Tensor& predictions, const Tensor& targets,
                              const char* loss_name) {
    // The losses walk both matrices with the predictions' row and column counts, so smaller
    // targets would be read past their end.
    if (same_shape(predictions.data, targets.data)) return;
    throw std::runtime_error(std::string(loss_name) + ": predictions have shape " +
                             shape_text(predictions.data) + " but targets have shape " +
                             shape_text(targets.data) + ".");
}

float Loss::forward_weighted(Tensor* predictions, Tensor* targets, const Matrix* weights) {
    // A loss whose forward() delegates here with null must override this method, or the two would
    // call each other without end.
    if (weights == nullptr) return forward(predictions, targets);
    throw std::runtime_error("This loss does not take sample weights.");
}

// Keeps the pointer, not the values: `weights` must outlive this object.
RowMean::RowMean(const Matrix* weights, Index rows, const char* loss_name) : weights_(weights) {
    if (weights == nullptr) {
        scale_ = 1.0f / static_cast<float>(rows);
        return;
    }
    if (weights->rows() != rows || weights->cols() != 1) {
        throw std::runtime_error(std::string(loss_name) + ": sample weights have shape " +
                                 shape_text(*weights) + " but the batch needs " +
                                 shape_text(rows, 1) + ".");
    }
    const float total = weights->sum();
    // Worded as NumPy's weighted average, which scikit-learn's estimators raise in
    // this case, so that code matching that message keeps working.
    if (total == 0.0f) {
        throw std::runtime_error(std::string(loss_name) +
                                 ": Weights sum to zero, can't be normalized: the sample weights "
                                 "of a batch of " +
                                 std::to_string(rows) +
                                 " rows add up to 0. Give every batch some positive weight.");
    }
    // Weights 1 and 3 give a scale of 0.25, hence row factors 0.25 and 0.75, which add up to 1.
    scale_ = 1.0f / total;
}

std::string number_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char text[32];
    // Tries ever more digits until the text reads back equal: 0.25 fails as "0.2" and stops at
    // "0.25". 17 significant digits are enough for every double; NaN, which never equals itself,
    // has already returned.
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        if (std::strtod(text, nullptr) == value) break;
    }
    std::string written = text;
    // A whole number keeps Python's ".0".
    if (written.find_first_of(".e") == std::string::npos) written += ".0";
    return written;
}

std::vector<float> column_weights(const std::vector<double>& given, const char* loss_name,
                                  const char* argument, bool need_positive) {
    const std::string where = std::string(loss_name) + ": " + argument;
    if (given.empty()) {
        throw std::invalid_argument(where +
                                    " needs one weight per prediction column, got an empty list.");
    }
    std::vector<float> weights;
    weights.reserve(given.size());
    bool any_positive = false;
    for (std::size_t j = 0; j < given.size(); ++j) {
        const double w = given[j];
        const auto narrowed = static_cast<float>(w);
        // The narrowed value is tested too, as 1e39 is a finite double but becomes inf in float32.
        if (!std::isfinite(w) || w < 0.0 || !std::isfinite(narrowed)) {
            throw std::invalid_argument(where +
                                        " must hold finite, non-negative float32 weights, got " +
                                        number_text(w) + " at position " + std::to_string(j) + ".");
        }
        // Judged after rounding: 1e-50 is accepted but becomes 0, so it does not count as
        // positive.
        any_positive = any_positive || narrowed > 0.0f;
        weights.push_back(narrowed);
    }
    if (need_positive && !any_positive) {
        throw std::invalid_argument(where +
                                    " weighs every class 0: no batch could be averaged. Give at "
                                    "least one class a positive weight.");
    }
    return weights;
}

void require_column_weight_count(const std::vector<float>& weights, const Matrix& predictions,
                                 const char* loss_name, const char* argument) {
    // An empty list stands for no weights at all, so callers test for that first and skip this
    // check.
    if (static_cast<Index>(weights.size()) == predictions.cols()) return;
    throw std::invalid_argument(
        std::string(loss_name) + ": " + argument + " has " + std::to_string(weights.size()) +
        " weights but the predictions have " + std::to_string(predictions.cols()) +
        " columns (shape " + shape_text(predictions) + "); give one weight per column.");
}

}  // namespace zorvane::core
