#include "autograd/ops/py_op.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace zorvane::autograd::ops {

// The class name is spelled out in full because it is part of the error message
// a missing override produces.
void PyOp::forward() {
    PYBIND11_OVERRIDE_PURE(void, /* Return type */
                           zorvane::autograd::Op, /* Parent class */
                           forward, /* Name of function */);
}

void PyOp::backward() {
    PYBIND11_OVERRIDE_PURE(void, /* Return type */
                           zorvane::autograd::Op, /* Parent class */
                           backward, /* Name of function */);
}

}  // namespace zorvane::autograd::ops
