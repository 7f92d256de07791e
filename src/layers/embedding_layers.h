// The embedding layers of tabular models. Each reads either every column of its
// input or the columns it was given (so that a model whose input mixes category
// codes and numbers embeds each kind with its own layer and joins the results
// with a ConcatLayer), and builds one op per forward pass:
// - EmbeddingLayer: one trained table of `categories` rows of `dim` values; each
//   column's codes are looked up in it, the columns' embeddings side by side.
// - PeriodicEmbeddingLayer: per feature, `frequencies` trained coefficients c and
//   the cosines, then the sines, of 2 pi c x.
// - PiecewiseLinearEmbeddingLayer: per feature, fixed bin edges (not trained, but
//   saved with the weights as the layer's state) and one component per bin.
#pragma once

#include <optional>
#include <vector>

#include "autograd/ops/embedding_ops.h"
#include "layers/layer.h"

namespace zorvane::layers {

using autograd::Tape;
using autograd::Tensor;

// Refuses (std::invalid_argument, the message starting with `who`) a column list
// that is empty or holds a negative or repeated column; returns it, or an empty
// list for nullopt (every column).
std::vector<Index> checked_columns(std::optional<std::vector<Index>> columns, const char* who);

class EmbeddingLayer : public core::Layer {
public:
    // `categories` and `dim` at least 1, else std::invalid_argument. The table is
    // drawn from the standard normal distribution with the engine generator.
    EmbeddingLayer(Index categories, Index dim, std::optional<std::vector<Index>> columns = {});

    Tensor* forward(Tape* tape, Tensor* input) override;
    std::vector<Tensor*> parameters() override;  // the table
    void visit_parameters(ParameterVisitor& visitor) override;

    Index categories() const { return categories_; }
    Index dim() const { return dim_; }
    const std::vector<Index>& columns() const { return columns_; }  // empty: every column

private:
    Index categories_;
    Index dim_;
    std::vector<Index> columns_;
    Tensor table_;  // (categories, dim)
};

class PeriodicEmbeddingLayer : public core::Layer {
public:
    // `features` and `frequencies` at least 1 and `sigma` positive and finite, else
    // std::invalid_argument; given columns, one per feature. The coefficients are
    // drawn from N(0, sigma^2) with the engine generator.
    PeriodicEmbeddingLayer(Index features, Index frequencies, float sigma,
                           std::optional<std::vector<Index>> columns = {});

    Tensor* forward(Tape* tape, Tensor* input) override;
    std::vector<Tensor*> parameters() override;  // the coefficients
    void visit_parameters(ParameterVisitor& visitor) override;

    Index features() const { return features_; }
    Index frequencies() const { return frequencies_; }
    float sigma() const { return sigma_; }
    const std::vector<Index>& columns() const { return columns_; }

private:
    Index features_;
    Index frequencies_;
    float sigma_;
    std::vector<Index> columns_;
    Tensor coefficients_;  // (features, frequencies)
};

class PiecewiseLinearEmbeddingLayer : public core::Layer {
public:
    // One list of at least two finite, strictly increasing edges per feature, else
    // std::invalid_argument; given columns, one per feature.
    explicit PiecewiseLinearEmbeddingLayer(std::vector<std::vector<float>> bins,
                                           std::optional<std::vector<Index>> columns = {});

    Tensor* forward(Tape* tape, Tensor* input) override;
    std::vector<Tensor*> state() override;  // the edges

    Index features() const { return static_cast<Index>(offsets_.size()) - 1; }
    // The number of output columns: the bins of every feature.
    Index width() const { return static_cast<Index>(left_.size()); }
    // Feature j's edges, as they are now (a load may have replaced them).
    std::vector<float> edges(Index feature) const;
    const std::vector<Index>& columns() const { return columns_; }

private:
    std::vector<Index> columns_;
    std::vector<Index> offsets_;  // feature j's edges start at offsets_[j]; one past the last
    Tensor edges_;                // (1, every feature's edges)
    std::vector<Index> left_;     // per output column: the index of its bin's left edge
    std::vector<Index> column_;   // per output column: the input column it reads
    std::vector<unsigned char> clip_;
};

}  // namespace zorvane::layers
