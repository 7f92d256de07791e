#include "bindings/py_op.h"

#include <pybind11/pybind11.h>

#include "core/training/interrupt.h"

namespace py = pybind11;

namespace zorvane::autograd::ops {

namespace {

// Ctrl-C met inside the op's Python code is an interrupt of the loop replaying
// it, not a failure of the op: a loop over many members stops them all for it.
void count_if_interrupt(py::error_already_set& error) {
    const py::gil_scoped_acquire gil;
    if (error.matches(PyExc_KeyboardInterrupt)) core::count_interrupt();
}

}  // namespace

// The class name is spelled out in full because it is part of the error message
// a missing override produces.
void PyOp::forward() {
    try {
        PYBIND11_OVERRIDE_PURE(/* Return type */ void,
                               /* Parent class */ zorvane::autograd::Op,
                               /* Name of function */ forward, );
    } catch (py::error_already_set& error) {
        count_if_interrupt(error);
        throw;
    }
}

void PyOp::backward() {
    try {
        PYBIND11_OVERRIDE_PURE(/* Return type */ void,
                               /* Parent class */ zorvane::autograd::Op,
                               /* Name of function */ backward, );
    } catch (py::error_already_set& error) {
        count_if_interrupt(error);
        throw;
    }
}

std::string PyOp::name() const {
    py::gil_scoped_acquire gil;
    py::object self = py::cast(this, py::return_value_policy::reference);
    return "python:" + py::str(py::type::handle_of(self).attr("__qualname__")).cast<std::string>();
}

std::vector<const Tensor*> PyOp::held_tensors() const {
    std::vector<const Tensor*> held;
    py::gil_scoped_acquire gil;
    try {
        py::object self = py::cast(this, py::return_value_policy::reference);
        py::object attributes = py::getattr(self, "__dict__", py::none());
        if (!py::isinstance<py::dict>(attributes)) return held;
        const auto take = [&held](py::handle value) {
            if (py::isinstance<Tensor>(value)) held.push_back(value.cast<const Tensor*>());
        };
        for (const auto& item : py::reinterpret_borrow<py::dict>(attributes)) {
            if (py::isinstance<py::list>(item.second) || py::isinstance<py::tuple>(item.second)) {
                for (py::handle element : item.second) take(element);
            } else {
                take(item.second);
            }
        }
    } catch (py::error_already_set&) {
        // An attribute that cannot be read (a failing __getattr__) names nothing; the
        // message this serves is worded without it.
    }
    return held;
}

}  // namespace zorvane::autograd::ops
