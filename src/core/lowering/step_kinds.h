// The kinds of step a lowered program is made of, one row each: the op a step
// stands for, the name describe() shows, the ONNX operator the export writes, the
// width it gives its inputs, and its forward and backward kernels. The runtimes
// (training replay, compiled inference) run every kind but the dense step through
// its row alone, so a new kind of join is a new row. The dense step (a product,
// its bias, its activation, a residual add) is the one kind they run themselves,
// on their own paths (packed weights, fused epilogues); it exports as the chain
// of operators of the parts it holds.
//
// The kinds run by their op read one value and own what the runtimes cannot see
// into (a mask drawn per step, running statistics, tables): training replay calls
// the op's forward and backward, whose kernels live in src/kernels, and compiled
// inference its evaluate_rows.
#pragma once

#include "autograd/op.h"
#include "kernels/matrix.h"

namespace zorvane::core {

enum class StepKind {
    dense,
    add,
    concat,
    dropout,
    batch_norm,
    layer_norm,
    embedding,
    periodic_embedding,
    piecewise_linear_embedding,
};

// One block of rows through a two-input step: columns [first, last) of out.
struct StepValues {
    const float* a;  // (rows, a_width), stride lda
    Index lda;
    Index a_width;
    const float* b;  // (rows, b_width), stride ldb
    Index ldb;
    Index b_width;
    float* out;  // (rows, output width), stride ldo
    Index ldo;
    Index rows;
    Index first;
    Index last;
};

// A two-input step's backward: the output's gradient g into the inputs'. A null
// gradient takes nothing; one marked `assign` is written (0 + its share) rather
// than added into, as the first contribution to a gradient nobody cleared.
struct StepGradients {
    const float* g;  // (rows, output width), stride ldg
    Index ldg;
    Index rows;
    float* a_grad;  // (rows, a_width), stride lda, or null
    Index lda;
    Index a_width;
    bool a_assign;
    float* b_grad;  // (rows, b_width), stride ldb, or null
    Index ldb;
    Index b_width;
    bool b_assign;
};

struct StepKindRow {
    StepKind kind;
    autograd::OpKind op;        // the recorded op a step of this kind stands for
    const char* name;           // as describe() shows it
    const char* onnx_operator;  // null where the step's parts decide (dense)
    // The output's width for inputs a_width and b_width wide, or -1 when they do
    // not fit together; `fit` says what fitting takes, for the refusal message.
    Index (*output_width)(Index a_width, Index b_width);
    const char* fit;
    void (*forward)(const StepValues&);
    void (*backward)(const StepGradients&);
    bool run_by_op;  // one input, run by its op (forward, backward, evaluate_rows)
};

const StepKindRow& step_kind_row(StepKind kind);
// The row of the two-input kind that stands for `op`, or null.
const StepKindRow* join_kind_for(autograd::OpKind op);
// The row of the kind run by its op that stands for `op`, or null.
const StepKindRow* op_run_kind_for(autograd::OpKind op);

}  // namespace zorvane::core
