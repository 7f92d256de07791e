// Models: Layer, the base of every layer class, and Module (with its trampoline
// PyModule), the container a network is built in.
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bindings/arguments.h"
#include "bindings/matrix_argument.h"
#include "bindings/native_references.h"
#include "bindings/py_module.h"
#include "bindings/registration.h"
#include "core/models/module.h"

namespace zorvane::bindings {

using core::Layer;
using core::Module;

namespace {

// The Python models a module keeps as children.
struct ModuleChildren {
    // Py_VISIT expects parameters named exactly visit and arg, and it returns from this function
    // at once when the visitor gives a nonzero result. The 0 at the end is therefore reached when
    // no visit asked to stop.
    int operator()(Module& module, visitproc visit, void* arg) const {
        for (const auto& child : module.children()) {
            // A child is reported when sole_python_owner yields an object for it and skipped when
            // it yields null. Python's collector subtracts one reference for each visit, so
            // reporting a reference the module doesn't hold could make a live object look
            // unreachable.
            if (PyObject* held = sole_python_owner(child)) Py_VISIT(held);
        }
        return 0;
    }
    // This overload takes no visitor and drops nothing: the children stay in the module when it is
    // called.
    void operator()(Module&) const {}
};

// Module.predict reads a 1-D array as one column, and the first layer then names a
// shape the caller never wrote, (64, 1) for a row of 64 features: say what was passed.
std::string one_column_refusal(const std::vector<py::ssize_t>& shape, const std::string& refusal) {
    // Reads shape[0], so the shape must have at least one entry; predict calls this for
    // one-dimensional input only. A refusal without a final full stop gets one before the advice
    // is appended. The empty case is tested first because back() on an empty string is undefined.
    return "Module.predict got X of shape " + array_shape_text(shape) + ", which it reads as " +
           std::to_string(shape[0]) +
           " rows of one feature, and the model refused that: " + refusal +
           (refusal.empty() || refusal.back() == '.' ? "" : ".") +
           " Pass a 2-D array (rows × features): X.reshape(1, -1) for a single sample, or "
           "X[i:i+1] rather than X[i].";
}

// No constructor is bound, so Python can't create a bare Layer. The parameter tensors are handed
// out with the layer's own Python object as their owner, since the layer holds their storage.
void register_layer(py::module_& m) {
    py::classh<Layer> layer(m, "Layer", R"(
Abstract building block for differentiable model components.
)");
    layer.def(
        "parameters",
        [](Layer& self) { return tensor_refs(self.parameters(), python_object(&self)); },
        "Return mutable parameter tensors owned by the layer.");
    def_forward(layer, R"(
Run the layer on tape-owned input storage.

Args:
  tape: Autograd tape that owns intermediate tensors.
  input: Input tensor to transform.

Returns:
  A Tensor owned by the tape, not the caller.
)");
}

void register_module(py::module_& m) {
    // PyModule is the class pybind11 builds when Python instantiates a subclass of Module, which
    // lets a forward written in Python be called from C++. An exact Module is built without it.
    py::classh<Module, Layer, PyModule> module(
        m, "Module", collectable<Module, Holder::smart, ModuleChildren>(), R"(
Composite layer with parameter collection and weight persistence helpers.
)");
    module.def(py::init<>(), "Create an empty module container.");
    def_forward(module, "Run the model's forward pass.");
    module
        .def(
            "predict",
            [](Module& self, const MatrixArgument<Eigen::Ref<const Matrix>>& X) {
                // The cast gives null for a module that isn't a PyModule, such as a plain
                // container. Such a module has no Python forward to be inside of, so the
                // re-entrancy check is skipped.
                auto* python_model = dynamic_cast<PyModule*>(&self);
                if (python_model != nullptr && python_model->in_forward()) {
                    throw std::runtime_error(
                        "Module.predict was called from inside the same model's forward (a "
                        "re-entrant call); predict runs forward itself, so call the layers "
                        "directly there.");
                }
                try {
                    // The release must stay inside the try block. When predict throws, unwinding
                    // destroys it and takes the GIL back before a handler runs, and the handlers
                    // below use Python objects.
                    py::gil_scoped_release release;
                    return self.predict(X.matrix);
                } catch (py::error_already_set& error) {
                    // A Python forward passes the layer's refusal on as a Python error.
                    if (X.shape.size() != 1 || !error.matches(PyExc_RuntimeError)) throw;
                    const std::string refusal = py::str(error.value());
                    // raise_from sets a new RuntimeError with the original as its __cause__, so
                    // the layer's own traceback is kept. It leaves the error pending in the
                    // interpreter, and the error_already_set thrown next picks it up and carries
                    // it out to Python.
                    py::raise_from(error, PyExc_RuntimeError,
                                   one_column_refusal(X.shape, refusal).c_str());
                    throw py::error_already_set();
                } catch (const py::builtin_exception&) {
                    // builtin_exception derives from std::runtime_error, so this handler has to
                    // come before the next one. Otherwise a py::type_error or py::value_error
                    // raised for one-dimensional input would be reworded and reach Python as a
                    // RuntimeError.
                    throw;
                } catch (const std::runtime_error& error) {
                    // A bare throw keeps the exception's own type for input that isn't
                    // one-dimensional. The reworded error below is a plain std::runtime_error, so
                    // a more specific type is lost for one-dimensional input.
                    if (X.shape.size() != 1) throw;
                    throw std::runtime_error(one_column_refusal(X.shape, error.what()));
                }
            },
            py::arg("X"), py::pos_only(), R"(
Run inference without recording autograd operations.

Args:
  X: Input matrix. Eigen row-major float32 storage is exposed as a NumPy ndarray.

Returns:
  A float32 NumPy ndarray containing predictions.
)")
        .def(
            "parameters",
            [](Module& self) { return tensor_refs(self.parameters(), python_object(&self)); },
            "Return mutable parameter tensors owned by child modules.")
        .def(
            "save_weights",
            [](Module& self, const FilePath& filepath) { self.save_weights(filepath.bytes); },
            py::arg("filepath"), R"(
Serialize model parameters to a binary .tvk file in native C++ code.

Args:
  filepath: Destination path for the serialized weights.

Notes:
  The serialization work executes in C++ with the GIL released.
)",
            py::call_guard<py::gil_scoped_release>())
        .def(
            "load_weights",
            [](Module& self, const FilePath& filepath) { self.load_weights(filepath.bytes); },
            py::arg("filepath"), R"(
Load model parameters from a binary .tvk file in native C++ code.

Args:
  filepath: Source path for the serialized weights.

Notes:
  The deserialization work executes in C++ with the GIL released.
)",
            py::call_guard<py::gil_scoped_release>())
        .def(
            "add_module",
            [](Module& self, Shared<Layer> layer) {
                // The null check has to come before the pointer is moved out on the next line.
                require_arg(layer.ptr, "Module.add_module", "layer", "a Layer");
                return self.add_module(std::move(layer.ptr));
            },
            py::arg("layer"), R"(
Register a child layer and retain shared ownership.

Args:
  layer: Layer to append to the module hierarchy.

Returns:
  The same layer object for fluent model construction.
)")
        .def(
            "__getstate__",
            [](py::handle self) -> py::object {
                // pickle, copy.copy and copy.deepcopy all ask for the state here; the
                // native layers have none to give, but the weights file carries it.
                // Named as Python names an object it cannot pickle.
                const std::string name = Py_TYPE(self.ptr())->tp_name;
                // The binding takes a plain handle so that the message can use the object's real
                // Python type: a subclass called Net gives "cannot pickle 'Net' object". The
                // declared return type is there for the binding's signature, as the function
                // always throws.
                throw py::type_error("cannot pickle '" + name +
                                     "' object: a model's layers live in native memory. Save "
                                     "its weights with save_weights(path), then build the model "
                                     "again and call load_weights(path) on it.");
            },
            R"(
Refuse to be pickled or copied: a model's weights go through save_weights and
load_weights instead.
)");
}

}  // namespace

// The order matters: Module names Layer as its base, and pybind11 needs the base registered first.
void register_models(py::module_& m) {
    register_layer(m);
    register_module(m);
}

}  // namespace zorvane::bindings
