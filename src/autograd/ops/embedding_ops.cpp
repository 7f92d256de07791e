/*
 * Turns selected input columns into blocks of output columns in three ways: looking codes up in a
 * table, taking cosines and sines of scaled values, and encoding values over fixed bins. The ops
 * check shapes, then hand raw pointers, strides and counts to the kernels for the arithmetic.
 * Column lists are held by reference and the bin layout by pointers, so their owner must outlive
 * the op. Forward fills the whole output, while evaluate_rows runs the same kernel on a block of
 * rows and a range of output columns. Backward reads the input again, so it must still hold what
 * forward saw.
 */
#include "autograd/ops/embedding_ops.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

#include "autograd/ops/op_shapes.h"
#include "autograd/row_value_error.h"

namespace zorvane::autograd::ops {

namespace {

constexpr const char* kEmbedding = "EmbeddingLayer";
constexpr const char* kPeriodic = "PeriodicEmbeddingLayer";
constexpr const char* kPiecewise = "PiecewiseLinearEmbeddingLayer";

// The shape (rows, cols) the output gradient must have, checked before a backward
// reads it.
void require_output_gradient(const Tensor& out, Index rows, Index cols, const char* who) {
    if (out.grad.rows() == rows && out.grad.cols() == cols) return;
    throw std::runtime_error(std::string(who) + ": the output gradient has shape " +
                             shape_text(out.grad) + " where the output has shape " +
                             shape_text(rows, cols) + ".");
}

// Spells out an empty list as the columns it stands for: with 3 features it gives 0, 1, 2, while
// the list {4, 1} with 2 features gives 4, 1. A list that is not empty needs at least `features`
// entries.
std::vector<double> as_values(const std::vector<Index>& columns, Index features) {
    std::vector<double> values;
    values.reserve(static_cast<std::size_t>(features));
    for (Index j = 0; j < features; ++j) {
        values.push_back(static_cast<double>(columns.empty() ? j : columns[j]));
    }
    return values;
}

}  // namespace

std::string value_text(float v) {
    // Handled first so that a NaN has one spelling, whatever its sign or payload.
    if (std::isnan(v)) return "nan";
    char buffer[32];
    // The shortest form of a float fits easily in 32 characters, so the error code needs no check.
    // No terminator is written, hence the string is built from the end pointer.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, written.ptr);
}

void require_columns_fit(const Matrix& x, const std::vector<Index>& columns, Index features,
                         const char* who) {
    if (columns.empty()) {
        // A negative `features` accepts an input of any width.
        if (features < 0 || x.cols() == features) return;
        throw std::runtime_error(std::string(who) + " expects inputs with " +
                                 std::to_string(features) + " columns, got an input of shape " +
                                 shape_text(x) + ".");
    }
    // Comparing the largest index is enough for the upper bound: {0, 5, 2} needs an input at least
    // 6 columns wide.
    const Index widest = *std::max_element(columns.begin(), columns.end());
    if (widest < x.cols()) return;
    throw std::runtime_error(std::string(who) + " reads input column " + std::to_string(widest) +
                             ", but the input has shape " + shape_text(x) + ".");
}

// ---- EmbeddingOp ----

EmbeddingOp::EmbeddingOp(Tensor* input, Tensor* table, Tensor* out,
                         const std::vector<Index>& columns, Index categories, Index dim)
    : input_(input),
      table_(table),
      out_(out),
      columns_(columns),
      categories_(categories),
      dim_(dim) {}

// A null index pointer stands for the columns in order, with the count taken from the input's
// width. Otherwise the pointer leads into the layer's own list, which is not copied.
kernels::FeatureColumns EmbeddingOp::features(Index input_cols) const {
    if (columns_.empty()) return {nullptr, input_cols};
    return {columns_.data(), static_cast<Index>(columns_.size())};
}

// The kernels are told categories_ and dim_, not the table's actual shape, so a table replaced by
// one of another shape has to be stopped here.
void EmbeddingOp::require_table(const char* context) const {
    const Matrix& t = table_->data;
    if (t.rows() == categories_ && t.cols() == dim_) return;
    throw std::runtime_error(std::string(context) + ": the table must have shape " +
                             shape_text(categories_, dim_) + ", got " + shape_text(t) + ".");
}

void EmbeddingOp::refuse_code(const float* x, Index ldx, kernels::CodePosition at) const {
    // The kernel reports a position among the selected features, which is mapped back to an input
    // column for the message. With columns {4, 1}, feature 1 is column 1, and at row 2 with a
    // stride of 5 the value is x[11]. The row counts from where `x` points, so for evaluate_rows
    // it is a row of the block.
    const Index column = columns_.empty() ? at.feature : columns_[at.feature];
    const float value = x[at.row * ldx + column];
    throw RowValueError(
        std::string(kEmbedding) + ": the input holds " + value_text(value) + " at row ", at.row,
        ", column " + std::to_string(column) +
            ", which is not a category code (an integer from 0 to " +
            std::to_string(categories_ - 1) + ").");
}

void EmbeddingOp::forward() {
    const Matrix& x = input_->data;
    // The -1 leaves the width open, because without a column list the number of features follows
    // the input.
    require_columns_fit(x, columns_, -1, kEmbedding);
    require_table(kEmbedding);
    const kernels::FeatureColumns f = features(x.cols());
    // Three features with dim 4 give 12 output columns. The output is shaped before the codes are
    // checked, so a refused input can still have changed out_.
    const Index width = f.count * dim_;
    shape_output(*out_, x.rows(), width);
    const kernels::CodePosition bad =
        kernels::embedding_forward(x.data(), x.cols(), x.rows(), f, table_->data.data(),
                                   categories_, dim_, out_->data.data(), width, 0, width);
    // A negative row means that no bad code was found.
    if (bad.row >= 0) refuse_code(x.data(), x.cols(), bad);
}

void EmbeddingOp::backward() {
    if (!table_->requires_grad) return;
    const char* context = "EmbeddingOp.backward";
    const Matrix& x = input_->data;
    require_columns_fit(x, columns_, -1, kEmbedding);
    require_table(context);
    require_grad_matches(*table_, "the table", context);
    const kernels::FeatureColumns f = features(x.cols());
    require_output_gradient(*out_, x.rows(), f.count * dim_, context);
    // The codes are checked again: Python may have changed them since the forward.
    const kernels::CodePosition bad =
        kernels::find_bad_code(x.data(), x.cols(), x.rows(), f, categories_);
    // Refusing before embedding_backward runs leaves the table's gradient untouched when a code is
    // bad.
    if (bad.row >= 0) refuse_code(x.data(), x.cols(), bad);
    kernels::embedding_backward(out_->grad.data(), out_->grad.cols(), x.data(), x.cols(), x.rows(),
                                f, dim_, table_->grad.data());
}

void EmbeddingOp::evaluate_rows(const float* x, Index ldx, Index rows, float* out, Index ldo,
                                Index first, Index last) const {
    // The block brings a stride but no width, so the width comes from the input tensor. It matters
    // only when no columns are listed.
    const kernels::FeatureColumns f = features(input_->data.cols());
    const kernels::CodePosition bad = kernels::embedding_forward(
        x, ldx, rows, f, table_->data.data(), categories_, dim_, out, ldo, first, last);
    if (bad.row >= 0) refuse_code(x, ldx, bad);
}

std::vector<Op::Attribute> EmbeddingOp::attributes() const {
    return {{"columns", as_values(columns_, features(input_->data.cols()).count)}};
}

// ---- PeriodicEmbeddingOp ----

PeriodicEmbeddingOp::PeriodicEmbeddingOp(Tensor* input, Tensor* coefficients, Tensor* out,
                                         const std::vector<Index>& columns, Index features,
                                         Index frequencies)
    : input_(input),
      coefficients_(coefficients),
      out_(out),
      columns_(columns),
      features_(features),
      frequencies_(frequencies) {}

// The count is features_ with or without a list, unlike EmbeddingOp, where an empty list takes the
// input's width.
kernels::FeatureColumns PeriodicEmbeddingOp::features() const {
    return {columns_.empty() ? nullptr : columns_.data(), features_};
}

void PeriodicEmbeddingOp::require_coefficients(const char* context) const {
    const Matrix& c = coefficients_->data;
    if (c.rows() == features_ && c.cols() == frequencies_) return;
    throw std::runtime_error(std::string(context) + ": the coefficients must have shape " +
                             shape_text(features_, frequencies_) + ", got " + shape_text(c) + ".");
}

void PeriodicEmbeddingOp::forward() {
    const Matrix& x = input_->data;
    require_columns_fit(x, columns_, features_, kPeriodic);
    require_coefficients(kPeriodic);
    // Each frequency yields a cosine and a sine: 3 features with 4 frequencies give 24 columns,
    // where feature 1 has its cosines in columns 8 to 11 and its sines in 12 to 15.
    const Index width = features_ * 2 * frequencies_;
    shape_output(*out_, x.rows(), width);
    kernels::periodic_forward(x.data(), x.cols(), x.rows(), features(), coefficients_->data.data(),
                              frequencies_, out_->data.data(), width, 0, width);
}

void PeriodicEmbeddingOp::backward() {
    const bool into_c = coefficients_->requires_grad;
    const bool into_x = input_->requires_grad;
    if (!into_c && !into_x) return;
    const char* context = "PeriodicEmbeddingOp.backward";
    const Matrix& x = input_->data;
    require_columns_fit(x, columns_, features_, kPeriodic);
    require_coefficients(context);
    if (into_c) require_grad_matches(*coefficients_, "the coefficients", context);
    if (into_x) require_grad_matches(*input_, "the input", context);
    const Index width = features_ * 2 * frequencies_;
    require_output_gradient(*out_, x.rows(), width, context);
    // The kernel reads the output values as well as their gradient, both with the same stride, so
    // the output must still hold the last forward's result.
    require_same_shape(out_->data, "the output", out_->grad, "its gradient", context);
    // The scratch matrix is sized only when the coefficients take a gradient, and replays of the
    // same shape reuse its storage.
    if (into_c && (sums_.rows() != features_ || sums_.cols() != frequencies_)) {
        resize_matrix(sums_, features_, frequencies_);
    }
    // A null pointer marks a gradient that is not wanted; the scratch sums go along with the
    // coefficients' gradient.
    kernels::periodic_backward(
        out_->grad.data(), out_->data.data(), width, x.data(), x.cols(), x.rows(), features(),
        coefficients_->data.data(), frequencies_, into_c ? coefficients_->grad.data() : nullptr,
        into_c ? sums_.data() : nullptr, into_x ? input_->grad.data() : nullptr, x.cols());
}

void PeriodicEmbeddingOp::evaluate_rows(const float* x, Index ldx, Index rows, float* out,
                                        Index ldo, Index first, Index last) const {
    // Works without sums_ or any other member being written, so blocks can run side by side as
    // long as their output ranges do not overlap.
    kernels::periodic_forward(x, ldx, rows, features(), coefficients_->data.data(), frequencies_,
                              out, ldo, first, last);
}

std::vector<Op::Attribute> PeriodicEmbeddingOp::attributes() const {
    return {{"columns", as_values(columns_, features_)}};
}

// ---- PiecewiseLinearEmbeddingOp ----

PiecewiseLinearEmbeddingOp::PiecewiseLinearEmbeddingOp(Tensor* input, Tensor* out,
                                                       PiecewiseLinearLayout layout,
                                                       const std::vector<Index>& columns,
                                                       Index features)
    : input_(input), out_(out), layout_(layout), columns_(columns), features_(features) {}

// The pointers are fetched anew at each call, so they stay right if the layer's vectors have
// reallocated since the op was built.
kernels::PiecewiseLinearBins PiecewiseLinearEmbeddingOp::bins() const {
    return {layout_.edges->data.data(), layout_.left->data(), layout_.column->data(),
            layout_.clip->data()};
}

void PiecewiseLinearEmbeddingOp::forward() {
    const Matrix& x = input_->data;
    require_columns_fit(x, columns_, features_, kPiecewise);
    // The width is the number of left-edge entries, one per bin over all features. The column and
    // clip lists are indexed by the same output column and must be as long.
    const Index width = this->width();
    shape_output(*out_, x.rows(), width);
    kernels::piecewise_linear_forward(x.data(), x.cols(), x.rows(), bins(), out_->data.data(),
                                      width, 0, width);
}

void PiecewiseLinearEmbeddingOp::backward() {
    // The bins are fixed and take no gradient, so without an input gradient there is nothing to
    // do.
    if (!input_->requires_grad) return;
    const char* context = "PiecewiseLinearEmbeddingOp.backward";
    const Matrix& x = input_->data;
    require_columns_fit(x, columns_, features_, kPiecewise);
    require_grad_matches(*input_, "the input", context);
    const Index width = this->width();
    require_output_gradient(*out_, x.rows(), width, context);
    kernels::piecewise_linear_backward(out_->grad.data(), width, x.data(), x.cols(), x.rows(),
                                       bins(), width, input_->grad.data(), x.cols());
}

void PiecewiseLinearEmbeddingOp::evaluate_rows(const float* x, Index ldx, Index rows, float* out,
                                               Index ldo, Index first, Index last) const {
    kernels::piecewise_linear_forward(x, ldx, rows, bins(), out, ldo, first, last);
}

std::vector<Op::Attribute> PiecewiseLinearEmbeddingOp::attributes() const {
    const Index width = this->width();
    const float* edges = layout_.edges->data.data();
    // The loop below fills these by position, so the order of the names must match the indices 0
    // to 4.
    std::vector<Attribute> result{
        {"column", {}}, {"left", {}}, {"right", {}}, {"clip_below", {}}, {"clip_above", {}}};
    for (Index t = 0; t < width; ++t) {
        const Index left = (*layout_.left)[t];
        const unsigned char clip = (*layout_.clip)[t];
        result[0].values.push_back(static_cast<double>((*layout_.column)[t]));
        result[1].values.push_back(edges[left]);
        // A bin's right edge is the entry after its left one. With edges 0, 1, 3 for one feature
        // followed by 5, 6 for the next, the left indices are 0, 1 and 3; index 2 is left out
        // because 3 to 5 would span two features.
        result[2].values.push_back(edges[left + 1]);
        // The two sides are separate bits of one byte, so a bin can clip both, one or neither.
        result[3].values.push_back((clip & kernels::kClipBelow) != 0 ? 1.0 : 0.0);
        result[4].values.push_back((clip & kernels::kClipAbove) != 0 ? 1.0 : 0.0);
    }
    return result;
}

}  // namespace zorvane::autograd::ops
