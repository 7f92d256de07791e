/*
 * Widens selected input columns into blocks of features in three ways: by a trainable table of
 * categories, by trainable periodic coefficients, or by fixed bin edges. The constructors check
 * their arguments and fill the tensors; each forward pass checks the input against the stored
 * selection, sizes an output with the input's rows and runs one op on the layer's own tensors.
 * Throughout, an empty columns_ means that every input column is read, so a list that selects
 * nothing must never be stored.
 */
#include "layers/embedding_layers.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "kernels/engine_rng.h"

namespace zorvane::layers {

namespace {

using autograd::ops::value_text;

void require_at_least_one(Index value, const char* name, const char* who) {
    if (value >= 1) return;
    throw std::invalid_argument(std::string(who) + ": " + name + " must be at least 1, got " +
                                std::to_string(value) + ".");
}

// "1 column", "3 columns".
std::string counted(Index count, const char* thing) {
    return std::to_string(count) + " " + thing + (count == 1 ? "" : "s");
}

// Entry j of the list names the column that feature j reads, so 2 columns for 3 features are
// refused. An empty list passes, since it stands for every column.
void require_one_column_per_feature(const std::vector<Index>& columns, Index features,
                                    const char* who) {
    if (columns.empty() || static_cast<Index>(columns.size()) == features) return;
    throw std::invalid_argument(std::string(who) + ": columns lists " +
                                counted(static_cast<Index>(columns.size()), "column") + " for " +
                                counted(features, "feature") + ".");
}

// Draws from the shared engine generator, so the order in which layers are built decides the
// values each one gets from a given seed.
Matrix normal_matrix(Index rows, Index cols, double scale) {
    Matrix m = make_matrix(rows, cols);
    kernels::EngineRng::Session rng = kernels::engine_rng().session();
    kernels::fill_normal(rng, m.data(), m.size(), scale);
    return m;
}

Index count_of(const std::vector<Index>& columns, Index input_cols) {
    return columns.empty() ? input_cols : static_cast<Index>(columns.size());
}

}  // namespace

// Absent columns come back as an empty vector, the mark for "read every column". An explicitly
// empty list is therefore refused, or it would turn into its opposite. There is no upper bound to
// check here, because the input's width is known only in a forward pass.
std::vector<Index> checked_columns(std::optional<std::vector<Index>> columns, const char* who) {
    if (!columns) return {};
    if (columns->empty()) {
        throw std::invalid_argument(std::string(who) +
                                    ": columns must list at least one column; pass None to read "
                                    "every column.");
    }
    // Sorting a copy puts the smallest entry first and equal entries side by side: {3, 1, 3}
    // becomes {1, 3, 3}, and 3 is reported. The list returned keeps the caller's order, which
    // pairs columns with features.
    std::vector<Index> sorted = *columns;
    std::sort(sorted.begin(), sorted.end());
    if (sorted.front() < 0) {
        throw std::invalid_argument(std::string(who) + ": columns must be non-negative, got " +
                                    std::to_string(sorted.front()) + ".");
    }
    const auto repeated = std::adjacent_find(sorted.begin(), sorted.end());
    if (repeated != sorted.end()) {
        throw std::invalid_argument(std::string(who) + ": columns lists column " +
                                    std::to_string(*repeated) + " twice.");
    }
    return std::move(*columns);
}

// ---- EmbeddingLayer ----

namespace {
constexpr const char* kEmbedding = "EmbeddingLayer";
constexpr const char* kPeriodic = "PeriodicEmbeddingLayer";
constexpr const char* kPiecewise = "PiecewiseLinearEmbeddingLayer";

// Returns the value so that the check can run inside a member initialiser.
Index checked_count(Index value, const char* name, const char* who) {
    require_at_least_one(value, name, who);
    return value;
}
}  // namespace

// Members are initialised in the order of their declaration, whatever the order written here.
// table_ has to be declared after the others for a bad argument to throw before the table is
// allocated and numbers are drawn.
EmbeddingLayer::EmbeddingLayer(Index categories, Index dim,
                               std::optional<std::vector<Index>> columns)
    : categories_(checked_count(categories, "categories", kEmbedding)),
      dim_(checked_count(dim, "dim", kEmbedding)),
      columns_(checked_columns(std::move(columns), kEmbedding)),
      table_(normal_matrix(categories, dim, 1.0), true, this) {}

Tensor* EmbeddingLayer::forward(Tape* tape, Tensor* input) {
    autograd::ops::require_columns_fit(input->data, columns_, -1, kEmbedding);
    // With dim_ 8, columns_ {0, 4} gives 16 output columns, while no selection on a 5-column input
    // gives 40.
    const Index width = count_of(columns_, input->data.cols()) * dim_;
    // Only the table counts here: the input's own requires_grad does not make the output tracked.
    const bool track = tape->record_ops() && table_.requires_grad;
    Tensor* out = tape->alloc_tensor(input->data.rows(), width, track);
    core::run_op<autograd::ops::EmbeddingOp>(*tape, {input, &table_}, input, &table_, out, columns_,
                                             categories_, dim_);
    return out;
}

std::vector<Tensor*> EmbeddingLayer::parameters() { return {&table_}; }

void EmbeddingLayer::visit_parameters(ParameterVisitor& visitor) { visitor.visit(&table_); }

// ---- PeriodicEmbeddingLayer ----

namespace {
float checked_sigma(float sigma) {
    // A NaN fails the comparison, so it is refused together with zero and negative values;
    // isfinite is there for infinity.
    if (sigma > 0.0f && std::isfinite(sigma)) return sigma;
    throw std::invalid_argument(std::string(kPeriodic) +
                                ": sigma must be positive and finite, got " + value_text(sigma) +
                                ".");
}
}  // namespace

PeriodicEmbeddingLayer::PeriodicEmbeddingLayer(Index features, Index frequencies, float sigma,
                                               std::optional<std::vector<Index>> columns)
    : features_(checked_count(features, "features", kPeriodic)),
      frequencies_(checked_count(frequencies, "frequencies", kPeriodic)),
      sigma_(checked_sigma(sigma)),
      columns_(checked_columns(std::move(columns), kPeriodic)),
      coefficients_(Matrix(), true, this) {
    // This check comes before the draw, so a mismatched column list throws without advancing the
    // engine generator. That is why coefficients_ starts out empty.
    require_one_column_per_feature(columns_, features_, kPeriodic);
    coefficients_.data = normal_matrix(features_, frequencies_, static_cast<double>(sigma_));
    // The tensor was constructed around an empty matrix, so its gradient has to be given the new
    // shape along with the data.
    coefficients_.grad = Matrix::Zero(features_, frequencies_);
}

Tensor* PeriodicEmbeddingLayer::forward(Tape* tape, Tensor* input) {
    autograd::ops::require_columns_fit(input->data, columns_, features_, kPeriodic);
    const bool track = tape->record_ops() && (input->requires_grad || coefficients_.requires_grad);
    // Each feature yields two values per frequency: 3 features with 4 frequencies make 24 columns.
    Tensor* out = tape->alloc_tensor(input->data.rows(), features_ * 2 * frequencies_, track);
    core::run_op<autograd::ops::PeriodicEmbeddingOp>(*tape, {input, &coefficients_}, input,
                                                     &coefficients_, out, columns_, features_,
                                                     frequencies_);
    return out;
}

std::vector<Tensor*> PeriodicEmbeddingLayer::parameters() { return {&coefficients_}; }

void PeriodicEmbeddingLayer::visit_parameters(ParameterVisitor& visitor) {
    visitor.visit(&coefficients_);
}

// ---- PiecewiseLinearEmbeddingLayer ----

namespace {

// Every feature's edges, checked, in one row; offsets[j] is where feature j's start.
Matrix checked_edges(const std::vector<std::vector<float>>& bins, std::vector<Index>& offsets) {
    if (bins.empty()) {
        throw std::invalid_argument(std::string(kPiecewise) +
                                    ": bins must hold the edges of at least one feature.");
    }
    // Offsets end up one longer than the feature count: features with 3 and 2 edges give {0, 3,
    // 5}. Feature j's edges run from offsets[j] up to offsets[j + 1], and the last entry is the
    // total.
    offsets.assign(1, 0);
    for (std::size_t j = 0; j < bins.size(); ++j) {
        const std::vector<float>& edges = bins[j];
        const std::string feature = "feature " + std::to_string(j);
        if (edges.size() < 2) {
            throw std::invalid_argument(std::string(kPiecewise) + ": " + feature + " has " +
                                        counted(static_cast<Index>(edges.size()), "edge") +
                                        "; a feature needs at least 2 (one bin).");
        }
        for (std::size_t i = 0; i < edges.size(); ++i) {
            if (!std::isfinite(edges[i])) {
                throw std::invalid_argument(std::string(kPiecewise) + ": edge " +
                                            std::to_string(i) + " of " + feature + " is " +
                                            value_text(edges[i]) + "; edges must be finite.");
            }
            // Equal neighbours are refused too, since they would make a bin of zero width. NaN has
            // already been ruled out by the check above.
            if (i > 0 && !(edges[i] > edges[i - 1])) {
                throw std::invalid_argument(std::string(kPiecewise) + ": the edges of " + feature +
                                            " must increase strictly (as float32), but edge " +
                                            std::to_string(i) + " (" + value_text(edges[i]) +
                                            ") follows " + value_text(edges[i - 1]) + ".");
            }
        }
        offsets.push_back(offsets.back() + static_cast<Index>(edges.size()));
    }
    Matrix all = make_matrix(1, offsets.back());
    for (std::size_t j = 0; j < bins.size(); ++j) {
        std::copy(bins[j].begin(), bins[j].end(), all.data() + offsets[j]);
    }
    return all;
}

}  // namespace

// checked_edges fills offsets_ while edges_ is being initialised, so offsets_ must be declared
// before edges_; otherwise its own initialisation would come afterwards and the filling would act
// on an object not yet constructed.
PiecewiseLinearEmbeddingLayer::PiecewiseLinearEmbeddingLayer(
    std::vector<std::vector<float>> bins, std::optional<std::vector<Index>> columns)
    : columns_(checked_columns(std::move(columns), kPiecewise)),
      edges_(checked_edges(bins, offsets_), false, this) {
    const Index features = this->features();
    require_one_column_per_feature(columns_, features, kPiecewise);
    // Flattens the bins of all features into parallel arrays with one entry per bin. Edges {0, 1,
    // 3} and {2, 5} give left_ {0, 1, 3} and, without a selection, column_ {0, 0, 1}; position 2
    // is skipped because a feature's last edge starts no bin.
    for (Index j = 0; j < features; ++j) {
        const Index count = offsets_[j + 1] - offsets_[j] - 1;  // the feature's bins
        for (Index t = 0; t < count; ++t) {
            left_.push_back(offsets_[j] + t);
            column_.push_back(columns_.empty() ? j : columns_[j]);
            unsigned char clip = 0;
            // Only sides that border another bin of the same feature get a flag. The first of
            // several bins gets kClipAbove, the last kClipBelow, those between get both, and a
            // single bin gets neither.
            if (t > 0) clip |= kernels::kClipBelow;
            if (t + 1 < count) clip |= kernels::kClipAbove;
            clip_.push_back(clip);
        }
    }
}

Tensor* PiecewiseLinearEmbeddingLayer::forward(Tape* tape, Tensor* input) {
    autograd::ops::require_columns_fit(input->data, columns_, features(), kPiecewise);
    const bool track = tape->record_ops() && input->requires_grad;
    Tensor* out = tape->alloc_tensor(input->data.rows(), width(), track);
    // The layout carries addresses, not copies. The three vectors are filled in the constructor
    // and must keep matching edges_ entry for entry.
    const autograd::ops::PiecewiseLinearLayout layout{&edges_, &left_, &column_, &clip_};
    core::run_op<autograd::ops::PiecewiseLinearEmbeddingOp>(*tape, {input, &edges_}, input, out,
                                                            layout, columns_, features());
    return out;
}

// The edges are not trained, so they are exposed as state rather than as parameters.
std::vector<Tensor*> PiecewiseLinearEmbeddingLayer::state() { return {&edges_}; }

// Returns a copy of one feature's edges. The index is not checked: it must be at least 0 and below
// the feature count, and the extra last offset serves the final feature.
std::vector<float> PiecewiseLinearEmbeddingLayer::edges(Index feature) const {
    const float* data = edges_.data.data();
    return {data + offsets_[feature], data + offsets_[feature + 1]};
}

}  // namespace zorvane::layers
