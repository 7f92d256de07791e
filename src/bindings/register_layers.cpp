// Concrete layers: DenseLayer, the piecewise-linear activations ReLULayer and
// LeakyReLULayer, and the smooth ones the scikit-learn estimators add, TanhLayer
// and SigmoidLayer.
#include <memory>

#include "bindings/arguments.h"
#include "bindings/registration.h"
#include "layers/activation_layers.h"
#include "layers/dense_layer.h"
#include "layers/smooth_activation_layers.h"

namespace zorvane::bindings {

using core::Layer;

void register_layers(py::module_& m) {
    using layers::DenseLayer;
    py::classh<DenseLayer, Layer> dense(m, "DenseLayer", R"(
Fully connected affine layer.
)");
    dense.def(py::init<int, int>(), R"(
Create a dense layer.

Args:
  input_dim: Number of input features.
  output_dim: Number of output features.
)");
    def_forward(dense, R"(
Apply the affine transform and record the corresponding tape ops.

Args:
  tape: Autograd tape that owns intermediate tensors.
  input: Input activation tensor.

Returns:
  A Tensor owned by the tape, not the caller.
)");
    dense
        .def("get_weights", &DenseLayer::get_weights, R"(
Return the current weight matrix as a float32 NumPy ndarray.
)")
        .def("get_bias", &DenseLayer::get_bias, R"(
Return the current bias matrix as a float32 NumPy ndarray.
)");

    py::classh<layers::ReLULayer, Layer> relu(m, "ReLULayer", R"(
Elementwise rectified linear activation layer.
)");
    relu.def(py::init<>(), "Create a ReLU layer.");
    def_forward(relu, R"(
Apply ReLU to the incoming activation tensor.

Args:
  tape: Autograd tape that owns the output tensor.
  input: Input activation tensor.

Returns:
  A Tensor owned by the tape, not the caller.
)");

    py::classh<layers::LeakyReLULayer, Layer> leaky(m, "LeakyReLULayer", R"(
Elementwise leaky rectified linear activation layer.
)");
    leaky.def(py::init<float>(), py::arg("alpha") = 0.01f, R"(
Create a leaky ReLU layer.

Args:
  alpha: Slope applied to negative activations.
)");
    def_forward(leaky, R"(
Apply leaky ReLU to the incoming activation tensor.

Args:
  tape: Autograd tape that owns the output tensor.
  input: Input activation tensor.

Returns:
  A Tensor owned by the tape, not the caller.
)",
                /*call_doc=*/nullptr);
}

void register_smooth_activation_layers(py::module_& m) {
    py::classh<layers::TanhLayer, Layer> tanh_layer(m, "TanhLayer", R"(
Elementwise hyperbolic tangent activation layer.
)");
    tanh_layer.def(py::init<>(), "Create a tanh layer.");
    def_forward(tanh_layer, R"(
Apply tanh to the incoming activation tensor.

Args:
  tape: Autograd tape that owns the output tensor.
  input: Input activation tensor.

Returns:
  A Tensor owned by the tape, not the caller.
)");

    py::classh<layers::SigmoidLayer, Layer> sigmoid_layer(m, "SigmoidLayer", R"(
Elementwise logistic sigmoid activation layer.
)");
    sigmoid_layer.def(py::init<>(), "Create a logistic sigmoid layer.");
    def_forward(sigmoid_layer, R"(
Apply the logistic sigmoid to the incoming activation tensor.

Args:
  tape: Autograd tape that owns the output tensor.
  input: Input activation tensor.

Returns:
  A Tensor owned by the tape, not the caller.
)");
}

}  // namespace zorvane::bindings
