// The kinds of step a lowered program is made of, one row each: the name that
// describe() shows and the ONNX operator the export writes for it. A dense step
// exports as the chain of operators of the parts it holds (MatMul, Add, its
// activation, Add); the other kinds as one operator each.
#pragma once

namespace zorvane::core {

enum class StepKind { dense, add, concat };

struct StepKindRow {
    StepKind kind;
    const char* name;
    const char* onnx_operator;  // null where the step's parts decide
    int inputs;                 // values read, a dense step's residual aside
};

const StepKindRow& step_kind_row(StepKind kind);

}  // namespace zorvane::core
