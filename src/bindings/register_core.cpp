// Core classes: set_seed, Tensor, Op, Tape, Layer, Module and DataLoader.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/typing.h>

#include "autograd/tape.h"
#include "bindings/arguments.h"
#include "bindings/matrix_argument.h"
#include "bindings/native_references.h"
#include "bindings/py_module.h"
#include "bindings/py_op.h"
#include "bindings/registration.h"
#include "core/data/data_loader.h"
#include "core/data/engine_rng.h"
#include "core/models/module.h"

namespace zorvane::bindings {

using autograd::Op;
using autograd::Tape;
using autograd::Tensor;
using core::DataLoader;
using core::Layer;
using core::Module;

namespace {

// What a view keeps alive: the Python tensor (and through it the tensor's owner)
// and a lease on the buffer it shows, which survives the matrix moving to new storage.
struct ViewAnchor {
    py::object tensor;
    std::shared_ptr<StorageLease> lease;
};

// A writeable float32 view onto `storage`. Resizing the tensor later leaves the view
// on the old buffer, which stays valid for as long as the view lives.
py::array_t<float> matrix_view(py::handle tensor_object, Matrix& storage) {
    // Sizes are widened to ssize_t before they are multiplied, so the row stride below is computed
    // in the type that NumPy's strides use.
    const auto rows = static_cast<py::ssize_t>(storage.rows());
    const auto cols = static_cast<py::ssize_t>(storage.cols());
    const auto item = static_cast<py::ssize_t>(sizeof(float));
    // reinterpret_borrow adds a reference of its own, which the anchor gives back when it is
    // deleted. `tensor_object` itself is a bare handle and keeps nothing alive.
    auto* anchor = new ViewAnchor{py::reinterpret_borrow<py::object>(tensor_object),
                                  StorageLease::of(storage)};
    // From here the capsule owns the anchor. The array holds the capsule as its base, and slices
    // of the array lead back to it, so the anchor is deleted once the last of them is gone.
    py::capsule base(anchor, [](void* p) { delete static_cast<ViewAnchor*>(p); });
    // The array shares memory with the tensor, so `t.data[0, 0] = 1` in Python changes the native
    // matrix directly. The row stride is cols * 4 bytes: for 5 columns, row 2 starts at byte 40.
    return py::array_t<float>({rows, cols}, {cols * item, item}, storage.data(), base);
}

// The Python ops a tape's log keeps alive.
struct TapeOps {
    // Called by Python's cycle collector, possibly many times in a tape's life, so it must only
    // report references and leave the log unchanged.
    int operator()(Tape& tape, visitproc visit, void* arg) const {
        for (const auto& op : tape.ops()) {
            if (PyObject* held = sole_python_owner(op)) Py_VISIT(held);
        }
        // Zero means the walk ran to its end. Py_VISIT returns early from this function when
        // `visit` gives a non-zero result, and that value must reach the collector.
        return 0;
    }
    // The collector's clear step. Emptying the log drops its references to the ops, which lets go
    // of any op that refers back to this tape.
    void operator()(Tape& tape) const { tape.reset(); }
};

// The Python models a module keeps as children.
struct ModuleChildren {
    // Covers the direct children only. A nested Python model is reported as an object here, and
    // its own children are reported when the collector walks that model in turn.
    int operator()(Module& module, visitproc visit, void* arg) const {
        for (const auto& child : module.children()) {
            // Only a child with a Python object to report counts; for the others the result is
            // null and they are passed over. A visit without a matching reference would upset the
            // collector's count.
            if (PyObject* held = sole_python_owner(child)) Py_VISIT(held);
        }
        return 0;
    }
    // Drops nothing: the children stay attached when the collector asks for a clear, so this hook
    // doesn't itself break a cycle that runs through them.
    void operator()(Module&) const {}
};

// Module.predict reads a 1-D array as one column, and the first layer then names a
// shape the caller never wrote, (64, 1) for a row of 64 features: say what was passed.
std::string one_column_refusal(const std::vector<py::ssize_t>& shape, const std::string& refusal) {
    // Needs a shape with at least one dimension, since it reads shape[0]; predict calls it for
    // exactly one. For shape[0] = 64 the text says "64 rows of one feature". A full stop is added
    // only if the refusal lacks one, and the empty() test must precede back(), which is undefined
    // on an empty string.
    return "Module.predict got X of shape " + array_shape_text(shape) + ", which it reads as " +
           std::to_string(shape[0]) +
           " rows of one feature, and the model refused that: " + refusal +
           (refusal.empty() || refusal.back() == '.' ? "" : ".") +
           " Pass a 2-D array (rows × features): X.reshape(1, -1) for a single sample, or "
           "X[i:i+1] rather than X[i].";
}

void register_tensor(py::module_& m) {
    // The data and grad getters receive the Python object, since the view must keep it alive,
    // while the setters copy values in through assign_matrix and need just the native tensor.
    py::class_<Tensor>(m, "Tensor", collectable<Tensor, Holder::none, NothingHeld>(), R"(
Dense value-and-gradient container exposed to Python as float32 NumPy arrays.

The data and grad properties are backed by Eigen row-major storage and map to
NumPy ndarray objects with dtype float32.
)")
        .def_property(
            "data", [](py::object self) { return matrix_view(self, self.cast<Tensor&>().data); },
            [](Tensor& self, const Matrix& values) { assign_matrix(self.data, values); },
            R"(
Forward value as a float32 NumPy ndarray with row-major layout.

Returns:
  A view-compatible ndarray backed by Eigen storage.
)")
        .def_property(
            "grad", [](py::object self) { return matrix_view(self, self.cast<Tensor&>().grad); },
            [](Tensor& self, const Matrix& values) { assign_matrix(self.grad, values); },
            R"(
Gradient buffer as a float32 NumPy ndarray with row-major layout.

Returns:
  A view-compatible ndarray backed by Eigen storage.
)")
        .def_property(
            "requires_grad", [](const Tensor& self) { return self.requires_grad; },
            [](Tensor& self, bool value) { self.requires_grad = value; }, R"(
Whether the tensor participates in gradient recording.
)")
        .def("__repr__", &autograd::format_tensor, "Return a compact debugging representation.");
}

void register_op(py::module_& m) {
    // A Python subclass that leaves out forward or backward inherits the bound method below.
    // Calling it enters PyOp's virtual, which finds no override and raises the pure-virtual error
    // instead of doing nothing.
    py::classh<Op, autograd::ops::PyOp>(m, "Op", R"(
Base class for custom differentiable primitives.

Python users can subclass Op to define custom forward and backward passes.
)")
        .def(py::init<>())
        .def("forward", &Op::forward, R"(
Execute the forward pass for the primitive.
)")
        .def("backward", &Op::backward, R"(
Execute the backward pass for the primitive.
)")
        .def_property_readonly("training", &Op::training, R"(
Whether the op runs in a training step (True) or evaluates (False).

A runtime sets it before it runs the op: training steps train; predict, evaluate,
the validation pass of fast_fit and InferenceGraph evaluate. An op whose forward
differs between the two (dropout, say) reads it in forward.
)");
}

void register_tape(py::module_& m) {
    // The shared_ptr holder lets native code and Python own the same tape together.
    // PyModule::forward depends on that when it passes a running tape to a Python model.
    py::class_<Tape, std::shared_ptr<Tape>>(m, "Tape", collectable<Tape, Holder::shared, TapeOps>(),
                                            R"(
Arena allocator and replay log for autograd tensors and ops.

Allocated tensors are owned by the tape and reused across replayed batches.
)")
        .def(py::init([](bool record_ops) {
                 return std::make_shared<Tape>(record_ops, /*reserve_log=*/false);
             }),
             py::arg("record_ops") = true, R"(
Create a tape that optionally records ops for replay.

Args:
  record_ops: Whether to store ops for backward replay.
)")
        .def_property("record_ops", &Tape::record_ops, &Tape::set_record_ops,
                      "Whether ops are recorded for replay.")
        .def_property_readonly("training", &Tape::training, R"(
Whether the ops built on this tape train (True) or evaluate (False).

A tape that records trains and one that records nothing (the one predict uses)
evaluates; the runtimes that replay a tape set it for each replay. A layer
written in Python reads it to build ops that behave differently in evaluation.
)")
        .def(
            "alloc_tensor",
            [](Tape& self, int rows, int cols, bool requires_grad) {
                // The Python object of the tape is looked up from `self`, so the tensor's owner is
                // the very tape the caller used, not a second wrapper with its own lifetime.
                return TensorRef{self.alloc_tensor(rows, cols, requires_grad),
                                 python_object(&self)};
            },
            py::arg("rows"), py::arg("cols"), py::arg("requires_grad") = true, R"(
Allocate a tensor from tape-owned storage.

Args:
  rows: Number of rows.
  cols: Number of columns.
  requires_grad: Whether the tensor participates in autograd.

Returns:
  A Tensor owned by the tape, not the caller.
)")
        .def(
            "push_tensor",
            [](Tape& self, const Matrix& data, bool requires_grad) {
                // The result refers to the tape's copy of the data, so later changes to the
                // caller's array don't reach the tensor.
                return TensorRef{self.push_tensor(data, requires_grad), python_object(&self)};
            },
            py::arg("data"), py::arg("requires_grad") = true, R"(
Copy a dense matrix into tape-owned storage.

Args:
  data: Input matrix to materialize as a tensor.
  requires_grad: Whether the resulting tensor requires gradients.

Returns:
  A Tensor owned by the tape, not the caller.
)")
        .def(
            "record_op",
            [](Tape& self, Shared<Op> op) {
                // The check reads op.ptr and the next line gives it away, so the two can't be
                // swapped. The names passed here are there to word the error for the caller.
                require_arg(op.ptr, "Tape.record_op", "op", "an Op");
                self.record_op(std::move(op.ptr));
            },
            py::arg("op"), R"(
Append a differentiable primitive to the replay log.
)")
        .def("backward", &Tape::backward, R"(
Replay the recorded backward pass.
)")
        .def("reset", &Tape::reset, R"(
Clear recorded ops and rewind arena allocation.
)");
}

void register_layer(py::module_& m) {
    // Layer has no constructor bound here, so Python code can't instantiate it directly. Custom
    // models derive from Module, which has both a constructor and a trampoline.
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
    // Layer is named as the base, which lets a model be passed wherever a Layer is accepted, such
    // as add_module, so models can nest. pybind11 refuses a class whose base isn't registered yet.
    py::classh<Module, Layer, PyModule> module(
        m, "Module", collectable<Module, Holder::smart, ModuleChildren>(), R"(
Composite layer with parameter collection and weight persistence helpers.
)");
    module.def(py::init<>(), "Create an empty module container.");
    // PyModule::defines_forward compares a class's forward attribute with this one by identity. A
    // subclass without its own forward resolves to this same function and so is told apart from
    // one that overrides it.
    def_forward(module, "Run the model's forward pass.");
    module
        .def(
            "predict",
            [](Module& self, const MatrixArgument<Eigen::Ref<const Matrix>>& X) {
                // Null for a module that wasn't built through the Python trampoline. Such a module
                // has no Python forward that could be running, so the re-entry test is skipped.
                auto* python_model = dynamic_cast<PyModule*>(&self);
                if (python_model != nullptr && python_model->in_forward()) {
                    throw std::runtime_error(
                        "Module.predict was called from inside the same model's forward (a "
                        "re-entrant call); predict runs forward itself, so call the layers "
                        "directly there.");
                }
                try {
                    // The lock is released so that other Python threads can run during the
                    // computation; PyModule::forward takes it back when the model is written in
                    // Python. The guard sits inside the try block on purpose: unwinding destroys
                    // it before a handler starts, so the handlers below hold the lock when they
                    // touch Python objects.
                    py::gil_scoped_release release;
                    return self.predict(X.matrix);
                } catch (py::error_already_set& error) {
                    // A Python forward passes the layer's refusal on as a Python error.
                    if (X.shape.size() != 1 || !error.matches(PyExc_RuntimeError)) throw;
                    // Reached only for a 1-D X and a RuntimeError or a subclass of it; a
                    // ValueError or KeyboardInterrupt has already been rethrown unchanged. The
                    // text is read first because raise_from hands `error` back to the interpreter.
                    const std::string refusal = py::str(error.value());
                    // Sets the new RuntimeError as Python's current error with the original as its
                    // cause, so the traceback still shows where the model's forward failed. It
                    // doesn't throw by itself.
                    py::raise_from(error, PyExc_RuntimeError,
                                   one_column_refusal(X.shape, refusal).c_str());
                    // Picks up the error just set and carries it through C++ back to the caller.
                    throw py::error_already_set();
                } catch (const py::builtin_exception&) {
                    // builtin_exception derives from std::runtime_error, so this handler must stay
                    // ahead of the next one. Otherwise the py::type_error that PyModule::forward
                    // throws for a result that isn't a Tensor would reach the caller as a
                    // RuntimeError when X is 1-D.
                    throw;
                } catch (const std::runtime_error& error) {
                    // With a 2-D array the refusal already names a shape the caller wrote, so it
                    // passes on untouched; a bare throw also keeps its exact type.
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
                // Must precede the move on the next line, after which layer.ptr no longer holds
                // the layer.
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
                // Thrown on each call, so no state is ever produced. For a Python subclass named
                // Net the message starts "cannot pickle 'Net' object".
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

// What iterating over a loader yields: (X, y), or (X, y, sample_weight).
using BatchItems = py::typing::Tuple<py::array_t<float>, py::ellipsis>;

// The constructor's docstring is the loader's original one: sample_weight, added
// later, is described in docs/guide.md with the losses that weigh rows.
void register_data_loader(py::module_& m) {
    py::class_<DataLoader>(m, "DataLoader", R"(
Mini-batch iterator over dense feature and target matrices.
)")
        .def(py::init([](MatrixArgument<Matrix> X, MatrixArgument<Matrix> y, BatchSize batch_size,
                         bool shuffle, bool drop_last,
                         std::optional<MatrixArgument<Matrix>> sample_weight) {
                 // Stays empty when sample_weight is None or left out, and the loader is then
                 // given an empty optional rather than an empty matrix.
                 std::optional<Matrix> weights;
                 if (sample_weight) weights = std::move(sample_weight->matrix);
                 // The arguments arrive by value, so their matrices can be moved into the loader
                 // instead of being copied again. None of them may be read after this call.
                 return std::make_unique<DataLoader>(std::move(X.matrix), std::move(y.matrix),
                                                     batch_size.rows, shuffle, drop_last,
                                                     std::move(weights));
             }),
             py::arg("X"), py::arg("y"), py::arg("batch_size"), py::arg("shuffle") = true,
             py::arg("drop_last") = false, py::arg("sample_weight") = py::none(), R"(
Create a mini-batch loader from in-memory matrices.

Args:
  X: Feature matrix with samples in rows.
  y: Target matrix with matching row count.
  batch_size: Number of samples per batch.
  shuffle: Whether to shuffle rows at epoch boundaries.
  drop_last: Whether to drop the final partial batch.
)")
        .def("reset", &DataLoader::reset, "Reset iteration and reshuffle if enabled.")
        // The loader is its own iterator: it has one position, which the training
        // graph reads as well, so a separate iterator could only share it.
        .def(
            "__iter__",
            [](DataLoader& self) -> DataLoader& {
                // Each `for` loop therefore starts from the first batch, and calling iter() in
                // mid-epoch gives up the batches still left. Two loops over one loader share its
                // position: zip(loader, loader) pairs the first batch with the second, not with
                // itself.
                self.reset();
                // Returned under the reference policy so that Python gets the existing loader; a
                // copy would have a position of its own.
                return self;
            },
            py::return_value_policy::reference, R"(
Start a new epoch (as reset does, reshuffling if enabled) and return the loader.

A loop over the loader yields the epoch's batches, as next() does.
)")
        .def(
            "__next__",
            [](DataLoader& self) {
                // Fresh matrices for each call, so a batch the caller keeps isn't overwritten by
                // the next one.
                Matrix X, y, w;
                const bool served =
                    self.weighted() ? self.next_batch(X, y, w) : self.next_batch(X, y);
                // pybind11 turns this into Python's StopIteration, which ends a `for` loop
                // normally. It has to come before the casts, as there is no batch to convert.
                if (!served) throw py::stop_iteration();
                // The matrices are locals with no further use, so they are moved into the
                // conversion rather than copied.
                py::object features = py::cast(std::move(X));
                py::object targets = py::cast(std::move(y));
                // Uses the same test that chose the next_batch overload above, so `w` is handed
                // out only when it was filled. The tuple has two items or three, which is why
                // BatchItems leaves its length open.
                if (!self.weighted()) return BatchItems(py::make_tuple(features, targets));
                return BatchItems(py::make_tuple(features, targets, py::cast(std::move(w))));
            },
            R"(
Serve the next batch of the epoch.

Returns:
  A tuple (X, y) of new float32 arrays holding the batch's rows, or
  (X, y, sample_weight) when the loader has sample weights, the weights as one
  column.

Raises:
  StopIteration: when the epoch has no batch left (until the next reset).
)");
}

}  // namespace

void register_core(py::module_& m) {
    // Seeding doesn't touch weights already drawn, so for a repeatable run it has to be called
    // before the layers are built.
    m.def("set_seed", &core::set_seed, py::arg("seed"), R"(
Seed the shared engine RNG.

Args:
  seed: Seed value used for layer initialization and dataloader shuffling.
)");
    register_tensor(m);
    register_op(m);
    register_tape(m);
    // Must run before register_module, because Module names Layer as its base and pybind11 raises
    // an error on import if that base is unknown.
    register_layer(m);
    register_module(m);
    register_data_loader(m);
}

}  // namespace zorvane::bindings
