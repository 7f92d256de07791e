// PyModule: the trampoline through which a Python subclass of Module supplies
// forward. Native callers (predict, the training graph) reach the Python method
// here, with the interpreter lock taken for the duration of the call.
#pragma once

#include "core/models/module.h"

class PyModule : public zorvane::core::Module {
public:
    using zorvane::core::Module::Module;

    zorvane::autograd::Tensor* forward(zorvane::autograd::Tape* tape,
                                       zorvane::autograd::Tensor* input) override;
};
