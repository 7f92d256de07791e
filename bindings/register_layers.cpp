// Concrete layers: DenseLayer, ReLULayer, LeakyReLULayer.
#include <memory>

#include "bindings/registration.h"
#include "bindings/layer_forward.h"
#include "layers/activation_layers.h"
#include "layers/dense_layer.h"

namespace zorvane::bindings {

using core::Layer;

// Each class names Layer as its base, so Layer has to be registered with pybind11 before this
// runs, or importing the module fails. The shared_ptr holder lets Python and C++ share ownership
// of a layer.
void register_layers(py::module_& m) {
    using layers::DenseLayer;
    // The constructor's arguments have no py::arg names, so Python passes them by position, inputs
    // first: DenseLayer(784, 10) takes 784 features and gives 10.
    py::class_<DenseLayer, Layer, std::shared_ptr<DenseLayer>>(m, "DenseLayer", R"(
Fully connected affine layer.
)")
        .def(py::init<int, int>(), R"(
Create a dense layer.

Args:
  input_dim: Number of input features.
  output_dim: Number of output features.
)")
        .def("forward", &layer_forward, R"(
Apply the affine transform and record the corresponding tape ops.

Args:
  tape: Autograd tape that owns intermediate tensors.
  input: Input activation tensor.

Returns:
  A Tensor owned by the tape, not the caller.
)")
        .def("__call__", &layer_forward, "Alias for forward.")
        .def("get_weights", &DenseLayer::get_weights, R"(
Return the current weight matrix as a float32 NumPy ndarray.
)")
        .def("get_bias", &DenseLayer::get_bias, R"(
Return the current bias matrix as a float32 NumPy ndarray.
)");

    // forward and __call__ bind the same function, so a change to layer_forward reaches both
    // spellings in all three classes.
    py::class_<layers::ReLULayer, Layer, std::shared_ptr<layers::ReLULayer>>(m, "ReLULayer", R"(
Elementwise rectified linear activation layer.
)")
        .def(py::init<>(), "Create a ReLU layer.")
        .def("forward", &layer_forward, R"(
Apply ReLU to the incoming activation tensor.

Args:
  tape: Autograd tape that owns the output tensor.
  input: Input activation tensor.

Returns:
  A Tensor owned by the tape, not the caller.
)")
        .def("__call__", &layer_forward, "Alias for forward.");

    // Here alpha is named and has a default, so LeakyReLULayer() and LeakyReLULayer(alpha=0.2)
    // both work. An input of -2 becomes -0.02 with the default and -0.4 with 0.2.
    py::class_<layers::LeakyReLULayer, Layer, std::shared_ptr<layers::LeakyReLULayer>>(
        m, "LeakyReLULayer", R"(
Elementwise leaky rectified linear activation layer.
)")
        .def(py::init<float>(), py::arg("alpha") = 0.01f, R"(
Create a leaky ReLU layer.

Args:
  alpha: Slope applied to negative activations.
)")
        .def("forward", &layer_forward, R"(
Apply leaky ReLU to the incoming activation tensor.

Args:
  tape: Autograd tape that owns the output tensor.
  input: Input activation tensor.

Returns:
  A Tensor owned by the tape, not the caller.
)")
        .def("__call__", &layer_forward);
}

}  // namespace zorvane::bindings
