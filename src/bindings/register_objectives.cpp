// Objectives: the losses (Loss, MSELoss, SoftmaxCrossEntropyLoss, those of the
// scikit-learn estimators, BinaryCrossEntropyLoss, PoissonLoss, SquaredErrorLoss,
// and HuberLoss) and the penalties (Regularizer, L2Regularizer,
// WeightL2Regularizer).
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "bindings/arguments.h"
#include "bindings/registration.h"
#include "core/objectives/binary_cross_entropy_loss.h"
#include "core/objectives/huber_loss.h"
#include "core/objectives/l2_regularizer.h"
#include "core/objectives/mse_loss.h"
#include "core/objectives/poisson_loss.h"
#include "core/objectives/softmax_cross_entropy_loss.h"
#include "core/objectives/squared_error_loss.h"
#include "core/objectives/weight_l2_regularizer.h"

namespace zorvane::bindings {

using core::Loss;
using core::Regularizer;
using ColumnWeights = std::optional<std::vector<double>>;

// Loss and Regularizer are registered here ahead of their subclasses, and
// register_estimator_objectives and register_huber_loss build on them, so this function has to run
// before those two. The classes use shared_ptr holders, which a subclass must repeat to match its
// base.
void register_objectives(py::module_& m) {
    py::class_<Loss, std::shared_ptr<Loss>>(m, "Loss", R"(
Base class for scalar objective functions.
)")
        .def(
            "forward",
            [](Loss& self, autograd::Tensor* predictions, autograd::Tensor* targets) {
                // The null checks come first because None arrives as a null pointer. The call does
                // more than return a number: it also writes the gradient into predictions, so
                // evaluating a loss just to read its value still changes that tensor.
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
                // The weights are passed by address and are valid for this call only, so the loss
                // must not keep the pointer. As an example of the weighted mean, row losses 1 and
                // 3 with weights 3 and 1 give (3 + 3) / 4 = 1.5, where the plain mean is 2.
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

    // Both options must be given by name, and class_weight=None arrives as an empty optional. With
    // 4 classes and label_smoothing = 0.1, the target (1, 0, 0, 0) becomes (0.925, 0.025, 0.025,
    // 0.025), which still sums to 1. With class weights (1, 3) and one row of each class, the
    // batch loss is divided by 4, not by the 2 rows.
    py::class_<core::SoftmaxCrossEntropyLoss, Loss, std::shared_ptr<core::SoftmaxCrossEntropyLoss>>(
        m, "SoftmaxCrossEntropyLoss", R"(
Numerically stable softmax cross-entropy loss for classification.
)")
        .def(py::init<double, const ColumnWeights&>(), py::kw_only(),
             py::arg("label_smoothing") = 0.0, py::arg("class_weight") = py::none(), R"(
Create a softmax cross-entropy loss object.

Args:
  label_smoothing: Share of each target row spread evenly over the C classes, in
    [0, 1): the row t becomes (1 - label_smoothing) t + label_smoothing / C.
  class_weight: Optional weight of each class, one per prediction column, finite
    and non-negative, not all 0. Each class's terms are multiplied by its weight,
    and the batch loss is divided by the targets' total weight (before smoothing)
    instead of the row count: for one-hot targets, by the sum of the weights of the
    rows' classes, as PyTorch's weight= does for class indices. A sample weight
    multiplies its row's terms and its row's part of that total alike.
)");

    // No constructor or method is bound, so for Python a Regularizer is an object to hand over,
    // not one to call.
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

// Needs Loss and Regularizer from register_objectives, the bases of the four classes added here.
void register_estimator_objectives(py::module_& m) {
    // At z = 0 the sigmoid is 0.5 and a term costs log 2, about 0.693. With pos_weight = 3 a
    // target of 1 then costs about 2.079, while a target of 0 still costs 0.693.
    py::class_<core::BinaryCrossEntropyLoss, Loss, std::shared_ptr<core::BinaryCrossEntropyLoss>>(
        m, "BinaryCrossEntropyLoss", R"(
Numerically stable binary cross-entropy on logits, one logistic unit per column.
)")
        .def(py::init<const ColumnWeights&>(), py::kw_only(), py::arg("pos_weight") = py::none(),
             R"(
Create a binary cross-entropy loss object.

Args:
  pos_weight: Optional weight of the positive term of each column, one per
    prediction column, finite and non-negative: a column's loss becomes
    -pos_weight t log(sigmoid z) - (1 - t) log(1 - sigmoid z).
)");

    // Predictions are logarithms of rates, so an output of 0 stands for a rate of 1 and negative
    // outputs are valid. A caller who wants counts has to take the exponential.
    py::class_<core::PoissonLoss, Loss, std::shared_ptr<core::PoissonLoss>>(m, "PoissonLoss", R"(
Poisson deviance loss on log-rate predictions (log link) for count regression.
)")
        .def(py::init<>(), "Create a Poisson loss object.");

    // The returned value and the seeded gradient are scaled differently. One sample with errors 1
    // and 3 returns (1 + 9) / 2 / 2 = 2.5, but its gradient is (1, 3), not the (0.5, 1.5) that
    // differentiating 2.5 would give. A numerical gradient check must allow for the factor of the
    // output count.
    py::class_<core::SquaredErrorLoss, Loss, std::shared_ptr<core::SquaredErrorLoss>>(
        m, "SquaredErrorLoss", R"(
Half the squared error averaged over samples and outputs, seeding the gradient
of its per-sample sum over outputs (scikit-learn's scaling).
)")
        .def(py::init<>(), "Create a halved squared-error loss object.");

    // The positions refer to the order of the model's parameter list, so adding or moving a layer
    // can make them point at other tensors. With alpha = 0.1 and a batch of 50 rows, the effective
    // coefficient is 0.002.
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

// With delta = 1, an error of 0.5 costs 0.125 and an error of 3 costs 1 * (3 - 0.5) = 2.5. At an
// error of exactly delta both formulas give delta * delta / 2, so the loss has no jump there.
void register_huber_loss(py::module_& m) {
    py::class_<core::HuberLoss, Loss, std::shared_ptr<core::HuberLoss>>(m, "HuberLoss", R"(
Huber loss for regression: quadratic for small errors, linear for large ones,
averaged over every element.
)")
        .def(py::init<double>(), py::arg("delta") = 1.0, R"(
Create a Huber loss object.

Args:
  delta: Positive error size at which the loss turns from quadratic to linear:
    an error x costs x * x / 2 within delta and delta * (abs(x) - delta / 2) beyond.
)");
}

}  // namespace zorvane::bindings
