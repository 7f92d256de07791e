// PyModule: the trampoline through which a Python subclass of Module supplies
// forward. Native callers (predict, the training graph) reach the Python method
// here, with the interpreter lock taken for the duration of the call.
// A module held natively (a child, a training graph's model) keeps its Python object
// alive, and with it the Python forward.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "core/models/module.h"

class PyModule : public zorvane::core::Module, public pybind11::trampoline_self_life_support {
public:
    using zorvane::core::Module::Module;

    zorvane::autograd::Tensor* forward(zorvane::autograd::Tape* tape,
                                       zorvane::autograd::Tensor* input) override;

    // Whether the Python forward of this object is running on the calling thread.
    bool in_forward() const;

private:
    // Whether the object's Python class has a forward of its own (the interpreter
    // lock must be held).
    bool defines_forward() const;
    std::string python_name() const;
};
