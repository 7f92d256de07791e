// What the bindings add to the training replays: which engine tensors Python can
// still reach (those with a live Python object), asked before each call so that a
// fused step skips writing only tensors nobody can look at; and the description
// of the path a replay takes.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include "core/training/training_replay.h"

namespace zorvane::bindings {

// A probe that takes the interpreter lock itself, so replays that released it can
// call it.
core::VisibilityProbe python_visibility_probe();

// {"path": "fused" or "ops", "reason": why not fused or None, "steps": fused steps,
//  "steps_by_ops": the steps that run their own ops because Python holds one of
//  their inner tensors}.
pybind11::typing::Dict<pybind11::str, pybind11::object> describe_replay(
    const core::TrainingReplay* replay);

}  // namespace zorvane::bindings
