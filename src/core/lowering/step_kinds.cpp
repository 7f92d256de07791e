/*
 * Holds one constant table with a row for each step kind and three lookups into it. The adapters
 * above the table unpack a step's values or gradients into kernel calls, and their addresses sit
 * in the rows, so a row found once gives access to its kernels. Add and concat share one backward
 * routine and differ only in where b's columns begin.
 */
#include "core/lowering/step_kinds.h"

#include "kernels/join.h"

namespace zorvane::core {

namespace {

using autograd::OpKind;

// The sum works column by column, so all three pointers move by first and only last - first
// columns are added: [4, 8) touches 4 columns from column 4.
void add_step_forward(const StepValues& v) {
    kernels::add_forward(v.a + v.first, v.lda, v.b + v.first, v.ldb, v.rows, v.last - v.first,
                         v.out + v.first, v.ldo);
}

// The output gradient's columns from b_first on go to b, those before to a (an
// add passes the whole gradient to both: b_first is 0).
void pass_gradients_back(const StepGradients& d, Index b_first) {
    if (d.a_grad != nullptr) {
        kernels::add_backward(d.g, d.ldg, d.rows, d.a_width, d.a_grad, d.lda, d.a_assign);
    }
    if (d.b_grad != nullptr) {
        kernels::add_backward(d.g + b_first, d.ldg, d.rows, d.b_width, d.b_grad, d.ldb, d.b_assign);
    }
}

void add_step_backward(const StepGradients& d) { pass_gradients_back(d, 0); }

void concat_step_forward(const StepValues& v) {
    kernels::concat_forward(v.a, v.lda, v.a_width, v.b, v.ldb, v.rows, v.first, v.last, v.out,
                            v.ldo);
}

// With a_width 3 and b_width 2, columns 0 to 2 of g go to a, and columns 3 and 4 to b.
void concat_step_backward(const StepGradients& d) { pass_gradients_back(d, d.a_width); }

// Leaves the width and kernel pointers null, so these rows must not be called through them;
// join_kind_for skips them for that reason.
constexpr StepKindRow by_op(StepKind kind, OpKind op, const char* name, const char* onnx) {
    return {kind, op, name, onnx, nullptr, "", nullptr, nullptr, true};
}

// Rows must stand in the order of the StepKind enumerators, since step_kind_row indexes the table
// by the enumerator's value.
constexpr StepKindRow kStepKinds[] = {
    {StepKind::dense, OpKind::matmul, "dense", nullptr, nullptr, nullptr, nullptr, nullptr, false},
    {StepKind::add, OpKind::add, "add", "Add",
     [](Index a, Index b) { return a == b ? a : Index{-1}; }, "the same width", add_step_forward,
     add_step_backward, false},
    {StepKind::concat, OpKind::concat, "concat", "Concat", [](Index a, Index b) { return a + b; },
     "", concat_step_forward, concat_step_backward, false},
    // Dropout evaluates as the identity, which is what ONNX's Dropout computes in
    // inference.
    by_op(StepKind::dropout, OpKind::dropout, "dropout", "Dropout"),
    by_op(StepKind::batch_norm, OpKind::batch_norm, "batch_norm", "BatchNormalization"),
    by_op(StepKind::layer_norm, OpKind::layer_norm, "layer_norm", "LayerNormalization"),
    // The embeddings export as the operators of their parts.
    by_op(StepKind::embedding, OpKind::embedding, "embedding", nullptr),
    by_op(StepKind::periodic_embedding, OpKind::periodic_embedding, "periodic_embedding", nullptr),
    by_op(StepKind::piecewise_linear_embedding, OpKind::piecewise_linear_embedding,
          "piecewise_linear_embedding", nullptr),
};

}  // namespace

const StepKindRow& step_kind_row(StepKind kind) { return kStepKinds[static_cast<int>(kind)]; }

const StepKindRow* join_kind_for(OpKind op) {
    for (const StepKindRow& row : kStepKinds) {
        // The null check keeps out the dense row, which matches matmul but has no kernels in the
        // table.
        if (row.op == op && row.forward != nullptr) return &row;
    }
    return nullptr;
}

const StepKindRow* op_run_kind_for(OpKind op) {
    for (const StepKindRow& row : kStepKinds) {
        if (row.op == op && row.run_by_op) return &row;
    }
    return nullptr;
}

}  // namespace zorvane::core
