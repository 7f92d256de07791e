// AddLayer and ConcatLayer, the layers called with two inputs. Registered after
// every other group, so the order in which Python sees the others is unchanged.
#include "bindings/arguments.h"
#include "bindings/registration.h"
#include "layers/join_layers.h"

namespace zorvane::bindings {

namespace {

namespace py = pybind11;

// forward and __call__ of a joining layer: the two-input counterpart of
// layer_forward, refusing None for each argument by name.
template <class JoinLayer>
TensorRef join_forward(JoinLayer& self, autograd::Tape* tape, autograd::Tensor* a,
                       autograd::Tensor* b) {
    require_arg(tape, "forward", "tape", "a Tape");
    require_arg(a, "forward", "a", "a Tensor");
    require_arg(b, "forward", "b", "a Tensor");
    autograd::Tensor* output = self.forward(tape, a, b);
    return {output, python_object(tape)};
}

template <class JoinLayer, class Class>
void def_join_forward(Class& cls, const char* forward_doc) {
    cls.def("forward", &join_forward<JoinLayer>, forward_doc);
    cls.def("__call__", &join_forward<JoinLayer>, "Alias for forward.");
}

}  // namespace

void register_join_layers(py::module_& m) {
    using layers::AddLayer;
    using layers::ConcatLayer;
    py::classh<AddLayer, core::Layer> add(m, "AddLayer", R"(
Elementwise sum of two tensors of the same shape, as in a residual connection.
)");
    add.def(py::init<>(), "Create an add layer.");
    def_join_forward<AddLayer>(add, R"(
Add two tensors of the same shape elementwise and record the tape op.

Args:
  tape: Autograd tape that owns the output tensor.
  a: First input tensor.
  b: Second input tensor, of the same shape as a.

Returns:
  A Tensor owned by the tape, not the caller.
)");

    py::classh<ConcatLayer, core::Layer> concat(m, "ConcatLayer", R"(
Column concatenation of two tensors with the same number of rows.
)");
    concat.def(py::init<>(), "Create a concatenation layer.");
    def_join_forward<ConcatLayer>(concat, R"(
Concatenate two tensors column-wise, a's columns first, and record the tape op.

Args:
  tape: Autograd tape that owns the output tensor.
  a: Input tensor whose columns come first.
  b: Input tensor with as many rows as a, whose columns follow.

Returns:
  A Tensor owned by the tape, not the caller.
)");
}

}  // namespace zorvane::bindings
