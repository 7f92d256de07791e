// The warnings a trace earns: the findings the engine collected while tracing (a
// layer the forward pass uses without registering it, a value computed in Python
// between ops) become one UserWarning each, once per trace, so that a model the
// replays would train or save differently from what its forward pass says never
// does so silently. A warning, not an error: such a model keeps working.
#pragma once

#include <pybind11/pybind11.h>

#include "core/lowering/trace_findings.h"
#include "layers/layer.h"

namespace zorvane::bindings {

// Which findings a runtime reports: inference refuses a value computed in Python
// with an error of its own, so it is told about unregistered layers only.
enum class TraceWarnings { all, unregistered_layers };

// Warns about `findings`, from a trace of `model` made by `call` ("JITGraph.trace_batch").
// Throws error_already_set when a warnings filter turns the warning into an error.
void warn_about_trace(const core::TraceFindings& findings, core::Layer& model, const char* call,
                      TraceWarnings which);

}  // namespace zorvane::bindings
