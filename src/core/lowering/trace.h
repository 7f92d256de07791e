// Trace: one forward pass of a model recorded on a tape, lowered into the
// program, and checked for what its replays would get wrong. The one way every
// runtime records a model (training, the full-batch objective, compiled
// inference); each pushes what it needs onto the tape first (the input, and the
// targets and weights a loss reads) and keeps the trace for as long as it replays.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "autograd/tape.h"
#include "core/lowering/dense_program.h"
#include "core/lowering/trace_findings.h"
#include "layers/layer.h"

namespace zorvane::core {

struct Trace {
    std::shared_ptr<autograd::Tape> tape;  // records; owns the input and every value
    Tensor* input = nullptr;
    Tensor* output = nullptr;
    std::vector<std::shared_ptr<Op>> ops;  // as recorded, whatever later happens to the tape
    Index traced_rows = 0;                 // the input's shape when the forward pass began
    Index traced_cols = 0;
    Lowering lowering;
    TraceFindings findings;
};

// The parameters the trace's reads are checked against, asked for once the forward
// pass has returned (it may register the layers it builds on its first call).
using TracedParameters = std::function<std::vector<const Tensor*>()>;

// Runs model.forward once on `input`, a tensor of `tape` (a recording tape), and
// lowers and checks what it recorded. Throws std::runtime_error when the forward
// pass returns no tensor.
Trace trace_forward(Layer& model, std::shared_ptr<autograd::Tape> tape, Tensor* input,
                    const TracedParameters& parameters);

}  // namespace zorvane::core
