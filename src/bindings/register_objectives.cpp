// Objectives: the losses (Loss, MSELoss, SoftmaxCrossEntropyLoss and those of the
// scikit-learn estimators, BinaryCrossEntropyLoss, PoissonLoss, SquaredErrorLoss)
// and the penalties (Regularizer, L2Regularizer, WeightL2Regularizer).
#include <cstdint>
#include <memory>
#include <vector>

#include "bindings/arguments.h"
#include "bindings/registration.h"
#include "core/objectives/binary_cross_entropy_loss.h"
#include "core/objectives/l2_regularizer.h"
#include "core/objectives/mse_loss.h"
#include "core/objectives/poisson_loss.h"
#include "core/objectives/softmax_cross_entropy_loss.h"
#include "core/objectives/squared_error_loss.h"
#include "core/objectives/weight_l2_regularizer.h"

namespace zorvane::bindings {

using core::Loss;
using core::Regularizer;

void register_objectives(py::module_& m) {
    py::class_<Loss, std::shared_ptr<Loss>>(m, "Loss", R"(
Base class for scalar objective functions.
)")
        .def(
            "forward",
            [](Loss& self, autograd::Tensor* predictions, autograd::Tensor* targets) {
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
)")
        .def(
            "forward_weighted",
            [](Loss& self, autograd::Tensor* predictions, autograd::Tensor* targets,
               const Matrix& sample_weight) {
                require_arg(predictions, "Loss.forward_weighted", "predictions", "a Tensor");
                require_arg(targets, "Loss.forward_weighted", "targets", "a Tensor");
                return self.forward_weighted(predictions, targets, &sample_weight);
            },
            py::arg("predictions"), py::arg("targets"), py::arg("sample_weight"), R"(
Evaluate the loss as a weighted mean over rows and seed the prediction gradient.

Args:
  predictions: Model outputs.
  targets: Reference targets.
  sample_weight: One weight per row of the batch.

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

    py::class_<Regularizer, std::shared_ptr<Regularizer>>(m, "Regularizer", R"(
Base class for parameter penalties.
)");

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

void register_estimator_objectives(py::module_& m) {
    py::class_<core::BinaryCrossEntropyLoss, Loss, std::shared_ptr<core::BinaryCrossEntropyLoss>>(
        m, "BinaryCrossEntropyLoss", R"(
Numerically stable binary cross-entropy on logits, one logistic unit per column.
)")
        .def(py::init<>(), "Create a binary cross-entropy loss object.");

    py::class_<core::PoissonLoss, Loss, std::shared_ptr<core::PoissonLoss>>(m, "PoissonLoss", R"(
Poisson deviance loss on log-rate predictions (log link) for count regression.
)")
        .def(py::init<>(), "Create a Poisson loss object.");

    py::class_<core::SquaredErrorLoss, Loss, std::shared_ptr<core::SquaredErrorLoss>>(
        m, "SquaredErrorLoss", R"(
Half the squared error averaged over samples and outputs, seeding the gradient
of its per-sample sum over outputs (scikit-learn's scaling).
)")
        .def(py::init<>(), "Create a halved squared-error loss object.");

    py::class_<core::WeightL2Regularizer, Regularizer, std::shared_ptr<core::WeightL2Regularizer>>(
        m, "WeightL2Regularizer", R"(
L2 penalty on selected parameters, divided by the batch's weight.
)")
        .def(py::init<float, std::vector<std::int64_t>>(), py::arg("alpha"), py::arg("positions"),
             R"(
Create a batch-scaled L2 penalty.

Args:
  alpha: Penalty coefficient, divided by the batch's row count or weight sum.
  positions: Indices into the model's parameter list of the tensors to penalise;
    a tensor listed at two of them (a layer the model uses twice) is penalised once.
)");
}

}  // namespace zorvane::bindings
