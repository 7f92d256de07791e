// Argument handling shared by the registrations: one way to refuse None for an
// object the engine needs, and the one binding behind forward and __call__ of
// every layer class.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "bindings/tensor_ref.h"
#include "core/models/layer.h"

namespace zorvane::bindings {

// Refuses None (a null pointer or holder) with "<call>: <name> must be <kind>,
// not None." (kind: "a Tensor", "an Op") as a TypeError, or as another error type where that is
// documented (the loaders of the training graph raise RuntimeError).
template <class Error = pybind11::type_error, class Pointer>
decltype(auto) require_arg(const Pointer& value, const char* call, const char* name,
                           const char* kind) {
    if (!value) {
        throw Error(std::string(call) + ": " + name + " must be " + kind + ", not None.");
    }
    return *value;
}

// forward and __call__ of every layer: refuses None, dispatches through the
// virtual forward, and ties the result to its tape.
inline TensorRef layer_forward(core::Layer& self, autograd::Tape* tape, autograd::Tensor* input) {
    require_arg(tape, "forward", "tape", "a Tape");
    require_arg(input, "forward", "input", "a Tensor");
    autograd::Tensor* output = self.forward(tape, input);
    return {output, python_object(tape)};
}

// Binds forward with `forward_doc` and __call__ as its alias (with `call_doc`, or
// no docstring when it is null).
template <class Class>
Class& def_forward(Class& cls, const char* forward_doc,
                   const char* call_doc = "Alias for forward.") {
    cls.def("forward", &layer_forward, forward_doc);
    if (call_doc != nullptr) {
        cls.def("__call__", &layer_forward, call_doc);
    } else {
        cls.def("__call__", &layer_forward);
    }
    return cls;
}

}  // namespace zorvane::bindings
