#include "bindings/py_module.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/tensor_ref.h"

namespace py = pybind11;
using zorvane::autograd::Tape;
using zorvane::autograd::Tensor;

namespace {
// The models whose Python forward runs on this thread, innermost last. Other threads
// may run the same model's forward at the same time (parallel predict calls).
thread_local std::vector<const PyModule*> running_forwards;
}  // namespace

bool PyModule::in_forward() const {
    return std::find(running_forwards.begin(), running_forwards.end(), this) !=
           running_forwards.end();
}

bool PyModule::defines_forward() const {
    py::object self = zorvane::bindings::python_object(static_cast<const Module*>(this));
    return !py::type::handle_of(self).attr("forward").is(
        py::type::of<zorvane::core::Module>().attr("forward"));
}

std::string PyModule::python_name() const {
    py::object self = zorvane::bindings::python_object(static_cast<const Module*>(this));
    return py::str(py::type::handle_of(self).attr("__name__"));
}

Tensor* PyModule::forward(Tape* tape, Tensor* input) {
    py::gil_scoped_acquire gil;
    py::function override =
        py::get_override(static_cast<const zorvane::core::Module*>(this), "forward");
    if (!override) {
        if (!defines_forward()) {
            py::pybind11_fail("Tried to call pure virtual function \"Module::forward\"");
        }
        // pybind11 hides a Python forward from calls made inside that same forward
        // on the same object, which would otherwise recurse without end.
        throw std::runtime_error(
            python_name() +
            ".forward ran its own model again: Module.forward (super().forward or calling "
            "the model), predict, an InferenceGraph or a JITGraph of the same model was "
            "used inside its forward. Build the output from the layers there, and predict "
            "or trace the model from outside its forward.");
    }
    // The Python side co-owns the tape for as long as it keeps a reference.
    py::object tape_object = py::cast(tape->shared_from_this());
    py::object input_object = py::cast(zorvane::bindings::TensorRef{input, tape_object});
    running_forwards.push_back(this);
    py::object result;
    try {
        result = override(tape_object, input_object);
    } catch (...) {
        running_forwards.pop_back();
        throw;
    }
    running_forwards.pop_back();
    if (!py::isinstance<Tensor>(result)) {
        throw py::type_error("Module.forward must return a Tensor, got " +
                             std::string(py::str(py::type::handle_of(result).attr("__name__"))) +
                             ".");
    }
    Tensor* output = result.cast<Tensor*>();
    // Checked while `result` still keeps the tensor's owner alive.
    zorvane::core::require_forward_result(*this, *tape, input, output);
    return output;
}
