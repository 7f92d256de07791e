/*
 * Records one forward pass, then lowers the recorded ops and checks them, collecting the results
 * in one Trace.
 */
#include "core/lowering/trace.h"

#include <stdexcept>
#include <utility>

namespace zorvane::core {

Trace trace_forward(Layer& model, std::shared_ptr<autograd::Tape> tape, Tensor* input,
                    const TracedParameters& parameters) {
    Trace trace;
    trace.input = input;
    trace.traced_rows = input->data.rows();
    trace.traced_cols = input->data.cols();
    trace.output = model.forward(tape.get(), input);
    if (trace.output == nullptr)
        throw std::runtime_error("The model's forward returned no tensor.");
    trace.ops = tape->ops();
    trace.lowering = DenseProgram::lower(trace.ops, input, trace.output, trace.traced_rows,
                                         trace.traced_cols, tape);
    // parameters() has to run after forward, or layers built during that call would be reported as
    // unregistered.
    trace.findings = find_trace_faults(trace.ops, input, trace.output, parameters());
    // Moved last because the calls above still use the tape.
    trace.tape = std::move(tape);
    return trace;
}

}  // namespace zorvane::core
