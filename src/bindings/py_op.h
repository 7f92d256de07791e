// PyOp: the trampoline that carries an Op subclass written in Python into native
// code. It takes the interpreter lock for each call, so Python-defined ops also
// work inside the calls that release the lock (predict, fast_loop, ...).
// A recorded op keeps its Python object alive, and with it the Python overrides.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "autograd/op.h"

namespace zorvane::autograd::ops {

class PyOp : public Op, public pybind11::trampoline_self_life_support {
public:
    using Op::Op;
    void forward() override;
    void backward() override;
    // "python:" and the Python class's qualified name.
    std::string name() const override;
    // The tensors among the Python object's attributes, alone or in a list or tuple.
    std::vector<const Tensor*> held_tensors() const override;
};

}  // namespace zorvane::autograd::ops
