// The ops of the embedding layers, each run by its op in every runtime:
// EmbeddingOp (a table look-up of category codes), PeriodicEmbeddingOp (cosines
// and sines of trained multiples of each feature) and PiecewiseLinearEmbeddingOp
// (each feature encoded over fixed bins). They read the input columns their layer
// selected (every column, or the listed ones); the lists, the bins' layout and
// the tensors they read belong to the layer, which a recorded op keeps alive. The
// kernels are in kernels/embedding.h.
#pragma once

#include <string>
#include <vector>

#include "autograd/op.h"
#include "autograd/tensor.h"
#include "kernels/embedding.h"

namespace zorvane::autograd::ops {

// The shortest text that reads back as `v` ("2.5", "1e+10", "nan", "-inf"), for
// messages that quote a value.
std::string value_text(float v);

// Refuses (std::runtime_error, the message starting with `who`) an input that the
// selected columns do not fit: one without a listed column, or, when `columns` is
// empty and `features` is not -1, one that is not `features` columns wide.
void require_columns_fit(const Matrix& x, const std::vector<Index>& columns, Index features,
                         const char* who);

class EmbeddingOp : public Op {
public:
    // `columns`: the input columns holding codes, or empty for every column.
    EmbeddingOp(Tensor* input, Tensor* table, Tensor* out, const std::vector<Index>& columns,
                Index categories, Index dim);

    // out[r, j * dim + d] = table[code of x[r, column j], d]; a value that is not a
    // code (an integer in [0, categories)) is refused with a RowValueError.
    void forward() override;
    // table.grad[code, :] += the output gradient of each feature, rows top to bottom.
    // The codes take no gradient: an input that tracks one receives nothing.
    void backward() override;
    OpDescription describe() const override { return {OpKind::embedding, input_, table_, out_}; }
    void evaluate_rows(const float* x, Index ldx, Index rows, float* out, Index ldo, Index first,
                       Index last) const override;
    std::vector<Attribute> attributes() const override;  // "columns"

private:
    kernels::FeatureColumns features(Index input_cols) const;
    void require_table(const char* context) const;
    [[noreturn]] void refuse_code(const float* x, Index ldx, kernels::CodePosition at) const;

    Tensor* input_;  // (m, n), codes in the selected columns
    Tensor* table_;  // (categories, dim)
    Tensor* out_;    // (m, features * dim)
    const std::vector<Index>& columns_;
    Index categories_;
    Index dim_;
};

class PeriodicEmbeddingOp : public Op {
public:
    // `columns`: the input columns read, one per feature, or empty when the input
    // has exactly `features` columns.
    PeriodicEmbeddingOp(Tensor* input, Tensor* coefficients, Tensor* out,
                        const std::vector<Index>& columns, Index features, Index frequencies);

    // Per feature j, columns j * 2k ... : cos(2 pi c_jq x_j) for q < k, then sin.
    void forward() override;
    // Into the coefficients' gradient and, where it tracks one, the input's.
    void backward() override;
    OpDescription describe() const override {
        return {OpKind::periodic_embedding, input_, coefficients_, out_};
    }
    void evaluate_rows(const float* x, Index ldx, Index rows, float* out, Index ldo, Index first,
                       Index last) const override;
    std::vector<Attribute> attributes() const override;  // "columns"

private:
    kernels::FeatureColumns features() const;
    void require_coefficients(const char* context) const;

    Tensor* input_;         // (m, n)
    Tensor* coefficients_;  // (features, frequencies)
    Tensor* out_;           // (m, features * 2 * frequencies)
    const std::vector<Index>& columns_;
    Index features_;
    Index frequencies_;
    Matrix sums_;  // (features, frequencies): the coefficients' gradient sums, kept for replay
};

// A piecewise-linear encoding's fixed bins as its layer keeps them: the edges
// tensor (every feature's edges, one after the other) and, per output column,
// the index of its left edge, the input column it reads and which sides it clips.
struct PiecewiseLinearLayout {
    const Tensor* edges;
    const std::vector<Index>* left;
    const std::vector<Index>* column;
    const std::vector<unsigned char>* clip;
};

class PiecewiseLinearEmbeddingOp : public Op {
public:
    // `columns` (or empty) as the layer selected them for `features` features.
    PiecewiseLinearEmbeddingOp(Tensor* input, Tensor* out, PiecewiseLinearLayout layout,
                               const std::vector<Index>& columns, Index features);

    void forward() override;   // out[r, t] = bin t's component of its feature's value
    void backward() override;  // into the input's gradient, where it tracks one
    OpDescription describe() const override {
        return {OpKind::piecewise_linear_embedding, input_, nullptr, out_};
    }
    void evaluate_rows(const float* x, Index ldx, Index rows, float* out, Index ldo, Index first,
                       Index last) const override;
    // Per output column: "column", "left" and "right" (its bin's edges), "clip_below"
    // and "clip_above" (1 where it clips that side).
    std::vector<Attribute> attributes() const override;

private:
    kernels::PiecewiseLinearBins bins() const;
    Index width() const { return static_cast<Index>(layout_.left->size()); }

    Tensor* input_;  // (m, n)
    Tensor* out_;    // (m, bins of every feature)
    PiecewiseLinearLayout layout_;
    const std::vector<Index>& columns_;
    Index features_;
};

}  // namespace zorvane::autograd::ops
