#include "core/lowering/step_kinds.h"

namespace zorvane::core {

namespace {

constexpr StepKindRow kStepKinds[] = {
    {StepKind::dense, "dense", nullptr, 1},
    {StepKind::add, "add", "Add", 2},
    {StepKind::concat, "concat", "Concat", 2},
};

}  // namespace

const StepKindRow& step_kind_row(StepKind kind) { return kStepKinds[static_cast<int>(kind)]; }

}  // namespace zorvane::core
