// Objectives: Loss, MSELoss, SoftmaxCrossEntropyLoss, Regularizer, L2Regularizer.
#include <memory>

#include "bindings/arguments.h"
#include "bindings/registration.h"
#include "core/objectives/l2_regularizer.h"
#include "core/objectives/mse_loss.h"
#include "core/objectives/softmax_cross_entropy_loss.h"

namespace zorvane::bindings {

using core::Loss;
using core::Regularizer;

// Each base is bound before its subclasses, because pybind11 raises an error when a class names an
// unregistered base.
void register_objectives(py::module_& m) {
    // No constructor is bound, so calling Loss() from Python raises TypeError; instances come from
    // the concrete losses, which inherit forward.
    py::class_<Loss, std::shared_ptr<Loss>>(m, "Loss", R"(
Base class for scalar objective functions.
)")
        .def(
            "forward",
            [](Loss& self, autograd::Tensor* predictions, autograd::Tensor* targets) {
                // None would arrive as a null pointer, so it is caught before the virtual call
                // with an error that names the argument.
                require_arg(predictions, "Loss.forward", "predictions", "a Tensor");
                require_arg(targets, "Loss.forward", "targets", "a Tensor");
                return self.forward(predictions, targets);
            },
            py::arg("predictions"), py::arg("targets"), R"(
Evaluate the loss and seed the prediction gradient.

Args:
  predictions: Model outputs.
  targets: Reference targets.

Returns:
  Scalar loss value for the current batch.
)");

    py::class_<core::MSELoss, Loss, std::shared_ptr<core::MSELoss>>(m, "MSELoss", R"(
Mean-squared-error loss for regression.
)")
        .def(py::init<>(), "Create an MSE loss object.");

    py::class_<core::SoftmaxCrossEntropyLoss, Loss, std::shared_ptr<core::SoftmaxCrossEntropyLoss>>(
        m, "SoftmaxCrossEntropyLoss", R"(
Numerically stable softmax cross-entropy loss for classification.
)")
        .def(py::init<>(), "Create a softmax cross-entropy loss object.");

    // Exposes no methods: Python can only pass a regularizer to native code that accepts this
    // base. The shared_ptr holder lets both sides own it.
    py::class_<Regularizer, std::shared_ptr<Regularizer>>(m, "Regularizer", R"(
Base class for parameter penalties.
)");

    // Passing nothing gives a coefficient of 0.0001, and l2=0.01 sets it by keyword.
    py::class_<core::L2Regularizer, Regularizer, std::shared_ptr<core::L2Regularizer>>(
        m, "L2Regularizer", R"(
L2 weight decay regularizer.
)")
        .def(py::init<float>(), py::arg("l2") = 0.0001f, R"(
Create an L2 regularizer.

Args:
  l2: Penalty coefficient.
)");
}

}  // namespace zorvane::bindings
