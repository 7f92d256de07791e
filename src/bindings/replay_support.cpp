/*
 * Connects the training replays to Python in two ways: a callback that marks the tensors which
 * have a live Python object, and a dict that tells how a traced graph replays.
 */
#include "bindings/replay_support.h"

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <stdexcept>
#include <typeinfo>

namespace zorvane::bindings {

namespace py = pybind11;

core::VisibilityProbe python_visibility_probe() {
    return [](const std::vector<const autograd::Tensor*>& tensors, std::vector<char>& visible) {
        // Returning first saves taking the lock for nothing. The caller must size visible to match
        // tensors, as the loop writes by index.
        if (tensors.empty()) return;
        py::gil_scoped_acquire gil;
        const py::detail::type_info* type = py::detail::get_type_info(typeid(autograd::Tensor));
        for (std::size_t i = 0; i < tensors.size(); ++i) {
            auto* address = const_cast<autograd::Tensor*>(tensors[i]);
            // A new reference when found; stolen here so that it is released again.
            const py::object found = py::reinterpret_steal<py::object>(
                type != nullptr ? py::detail::find_registered_python_instance(address, type)
                                : py::handle());
            visible[i] = found ? 1 : 0;
        }
    };
}

py::typing::Dict<py::str, py::object> describe_replay(const core::TrainingReplay* replay) {
    py::dict result;
    // A null replay means no trace yet; the exception reaches Python as a RuntimeError.
    if (replay == nullptr) {
        throw std::runtime_error("JITGraph has not been traced: call trace_batch first.");
    }
    result["path"] = replay->fused() ? "fused" : "ops";
    result["reason"] =
        replay->fused() ? py::object(py::none()) : py::object(py::str(replay->why_not_fused()));
    const core::DenseProgram* program = replay->program();
    result["steps"] = program != nullptr ? program->steps().size() : 0;
    py::list by_ops;
    // Flags become step indices: {0, 1, 1} gives [1, 2]. On the ops path the list stays empty.
    if (replay->fused()) {
        const auto& flags = replay->steps_by_ops();
        for (std::size_t k = 0; k < flags.size(); ++k) {
            if (flags[k]) by_ops.append(k);
        }
    }
    result["steps_by_ops"] = by_ops;
    return result;
}

}  // namespace zorvane::bindings
