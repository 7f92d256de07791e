// The autograd core: Tensor, Op (with its trampoline PyOp) and Tape.
#include <memory>
#include <utility>

#include "autograd/tape.h"
#include "bindings/arguments.h"
#include "bindings/native_references.h"
#include "bindings/py_op.h"
#include "bindings/registration.h"

namespace zorvane::bindings {

using autograd::Op;
using autograd::Tape;
using autograd::Tensor;

namespace {

// What a view keeps alive: the Python tensor (and through it the tensor's owner)
// and a lease on the buffer it shows, which survives the matrix moving to new storage.
struct ViewAnchor {
    // Releasing this reference can destroy the Python tensor, so an anchor may be deleted only
    // with the interpreter lock held. Members are destroyed in reverse order: the lease goes
    // first, this reference last.
    py::object tensor;
    std::shared_ptr<StorageLease> lease;
};

// A writeable float32 view onto `storage`. Resizing the tensor later leaves the view
// on the old buffer, which stays valid for as long as the view lives.
py::array_t<float> matrix_view(py::handle tensor_object, Matrix& storage) {
    const auto rows = static_cast<py::ssize_t>(storage.rows());
    const auto cols = static_cast<py::ssize_t>(storage.cols());
    const auto item = static_cast<py::ssize_t>(sizeof(float));
    // The anchor lives on the heap because the capsule carries just a pointer to it. The lease
    // must cover the buffer whose address is passed to the array below, so nothing may resize
    // `storage` between the two steps.
    auto* anchor = new ViewAnchor{py::reinterpret_borrow<py::object>(tensor_object),
                                  StorageLease::of(storage)};
    py::capsule base(anchor, [](void* p) { delete static_cast<ViewAnchor*>(p); });
    // Strides are in bytes and row-major: a 2×3 matrix gives {12, 4}, so element (1, 2) lies 1*12
    // + 2*4 = 20 bytes in. Passing `base` makes pybind11 wrap the existing buffer; without it the
    // data would be copied, and writes from Python would miss the tensor.
    return py::array_t<float>({rows, cols}, {cols * item, item}, storage.data(), base);
}

// The Python ops a tape's log keeps alive.
struct TapeOps {
    // Py_VISIT expands to code that uses the names `visit` and `arg`, so these parameters can't be
    // renamed.
    int operator()(Tape& tape, visitproc visit, void* arg) const {
        for (const auto& op : tape.ops()) {
            // The cycle collector discounts one reference per visit, so an object may be reported
            // only for a reference the log really holds. Reporting more could get an op collected
            // while it is still in use. A null result is skipped.
            if (PyObject* held = sole_python_owner(op)) Py_VISIT(held);
        }
        return 0;
    }
    // Breaks a cycle such as a Python op that stores the tape it is recorded on: resetting the
    // tape clears its log and with it the log's hold on the op.
    void operator()(Tape& tape) const { tape.reset(); }
};

void register_tensor(py::module_& m) {
    // No constructor is bound, so Python code can't create a Tensor by calling the class; it gets
    // one from a tape, for instance. The data and grad getters take the Python object rather than
    // a Tensor& because matrix_view has to anchor that object.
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
    // PyOp is the trampoline: creating an instance of a Python subclass builds a PyOp, whose
    // virtual methods look up the Python overrides. Without it, native code replaying a tape would
    // never reach them.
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
    py::class_<Tape, std::shared_ptr<Tape>>(m, "Tape", collectable<Tape, Holder::shared, TapeOps>(),
                                            R"(
Arena allocator and replay log for autograd tensors and ops.

Allocated tensors are owned by the tape and reused across replayed batches.
)")
        .def(py::init([](bool record_ops) {
                 // The tape must be owned by a shared_ptr from birth, because PyModule::forward
                 // calls shared_from_this on it to hand it to Python. The class's holder type has
                 // to stay in step with this.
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
                // The tensor pointer belongs to the arena, so it travels with the tape's Python
                // object as its owner. A caller that keeps just the tensor thereby keeps the tape
                // too.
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
                // Has to run before the next line, which moves the pointer out of `op`.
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

}  // namespace

void register_autograd(py::module_& m) {
    // None of these classes names another as its base, so inheritance doesn't dictate the order.
    // Tensor and Op still come before the tape whose methods deal in them.
    register_tensor(m);
    register_op(m);
    register_tape(m);
}

}  // namespace zorvane::bindings
