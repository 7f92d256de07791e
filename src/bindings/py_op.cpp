#include "bindings/py_op.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace zorvane::autograd::ops {

// The class name is spelled out in full because it is part of the error message
// a missing override produces.
void PyOp::forward() {
    PYBIND11_OVERRIDE_PURE(/* Return type */ void,
                           /* Parent class */ zorvane::autograd::Op,
                           /* Name of function */ forward, );
}

void PyOp::backward() {
    PYBIND11_OVERRIDE_PURE(/* Return type */ void,
                           /* Parent class */ zorvane::autograd::Op,
                           /* Name of function */ backward, );
}

std::string PyOp::name() const {
    py::gil_scoped_acquire gil;
    py::object self = py::cast(this, py::return_value_policy::reference);
    return "python:" + py::str(py::type::handle_of(self).attr("__qualname__")).cast<std::string>();
}

}  // namespace zorvane::autograd::ops
