// What the scikit-learn estimators need beyond the core engine: smooth activation
// layers, the binary cross-entropy, Poisson and halved squared-error losses, the
// weights-only batch-scaled L2 penalty, momentum SGD, Adam with a scaled step, the
// full-batch objective for L-BFGS, a learning rate that can change between epochs,
// and a loader that serves the rows of each epoch in an order drawn in Python.
// Registered after the five core groups, so their order is unchanged.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bindings/arguments.h"
#include "bindings/native_references.h"
#include "bindings/registration.h"
#include "bindings/replay_support.h"
#include "core/data/indexed_data_loader.h"
#include "core/objectives/binary_cross_entropy_loss.h"
#include "core/objectives/poisson_loss.h"
#include "core/objectives/squared_error_loss.h"
#include "core/objectives/weight_l2_regularizer.h"
#include "core/optimizers/momentum_sgd.h"
#include "core/optimizers/scaled_step_adam.h"
#include "core/training/full_batch_objective.h"
#include "layers/activation_layers.h"

namespace zorvane::bindings {

using core::Layer;
using core::Loss;
using core::Optimizer;
using core::Regularizer;

namespace {

using FlatArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Adds to Python the layers, losses, optimizers, full-batch objective and row-selecting loader
// that build on classes registered earlier. existing_class fetches such a base class so that
// methods can be added to it, which its subclasses then inherit, while new types name their base
// in the binding. Losses and regularizers are held by shared_ptr, so a FullBatchObjective can
// share them with Python. That objective traces the model at construction and is then evaluated
// repeatedly from flat vectors with the interpreter lock released.
template <class T>
py::class_<T, std::shared_ptr<T>> existing_class(py::module_& m, const char* name) {
    // m.attr raises AttributeError when the name has not been registered yet. The borrow itself
    // does not check the type, so T and the shared_ptr holder have to match the original
    // registration; a wrong pairing would compile and go unnoticed here.
    return py::reinterpret_borrow<py::class_<T, std::shared_ptr<T>>>(m.attr(name));
}

void register_activation_layers(py::module_& m) {
    // classh selects pybind11's smart_holder, unlike the shared_ptr holders of the losses and
    // optimizers below. A bound subclass has to use the same kind of holder as its base, so this
    // must agree with how Layer is registered.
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

void register_losses(py::module_& m) {
    // The method is added to the Python base class, so losses registered earlier gain it too, as
    // do the three below, which bind nothing but a constructor of their own.
    existing_class<Loss>(m, "Loss").def(
        "forward_weighted",
        [](Loss& self, autograd::Tensor* predictions, autograd::Tensor* targets,
           const Matrix& sample_weight) {
            // pybind11 passes None to a raw pointer argument as nullptr, so both tensors are
            // checked here, under the argument's name, before the native loss receives them.
            require_arg(predictions, "Loss.forward_weighted", "predictions", "a Tensor");
            require_arg(targets, "Loss.forward_weighted", "targets", "a Tensor");
            // The pointer refers to the matrix converted for this call, which is gone once the
            // call returns, so a loss must not keep it.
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

    // The shared_ptr holder matches the one of Loss and lets FullBatchObjective take a
    // std::shared_ptr<Loss> from the Python object, which keeps the loss alive after Python drops
    // its own reference.
    py::class_<core::BinaryCrossEntropyLoss, Loss, std::shared_ptr<core::BinaryCrossEntropyLoss>>(
        m, "BinaryCrossEntropyLoss", R"(
Numerically stable binary cross-entropy on logits, one logistic unit per column.
)")
        .def(py::init<>(), "Create a binary cross-entropy loss object.");

    py::class_<core::PoissonLoss, Loss, std::shared_ptr<core::PoissonLoss>>(m, "PoissonLoss", R"(
Poisson deviance loss on log-rate predictions (log link) for count regression.
)")
        .def(py::init<>(), "Create a Poisson loss object.");

    // The value and the seeded gradient are scaled differently. With one sample whose two outputs
    // are off by 1 and 3, the value is (1 + 9) / 2 / 2 = 2.5, while the gradient is that of the
    // sum over outputs, 5, and so is 1 and 3 in size, not 0.5 and 1.5.
    py::class_<core::SquaredErrorLoss, Loss, std::shared_ptr<core::SquaredErrorLoss>>(
        m, "SquaredErrorLoss", R"(
Half the squared error averaged over samples and outputs, seeding the gradient
of its per-sample sum over outputs (scikit-learn's scaling).
)")
        .def(py::init<>(), "Create a halved squared-error loss object.");

    // Positions are plain integers, not references to tensors, so they have to be worked out again
    // if the model gains, loses or reorders parameters.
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

void register_update_rules(py::module_& m) {
    // Defined on the base class, so one property serves the optimizers registered earlier as well
    // as the two below.
    existing_class<Optimizer>(m, "Optimizer")
        .def_property(
            "learning_rate", [](const Optimizer& self) { return self.learning_rate(); },
            [](Optimizer& self, float value) { self.set_learning_rate(value); }, R"(
Step size of the next update; may be changed between steps without re-tracing.
)");

    // get_state wraps its single list in a tuple, so set_state(*state) restores it just as it does
    // for ScaledStepAdam. The arguments of set_state therefore have to follow the order of the
    // tuple. make_tuple stores a copy of the velocities, so later updates do not alter a saved
    // state.
    py::class_<core::MomentumSGD, Optimizer, std::shared_ptr<core::MomentumSGD>>(m, "MomentumSGD",
                                                                                 R"(
Stochastic gradient descent with classical or Nesterov momentum.
)")
        .def(py::init<float, float, bool>(), py::arg("learning_rate") = 0.01f,
             py::arg("momentum") = 0.9f, py::arg("nesterov") = true, R"(
Create a momentum SGD optimizer.

Args:
  learning_rate: Step size used for updates.
  momentum: Decay of the velocity, in [0, 1].
  nesterov: Whether to apply Nesterov's look-ahead update.
)")
        .def(
            "get_state",
            [](const core::MomentumSGD& self) { return std::make_tuple(self.velocities()); },
            R"(
Copy the optimizer's state.

Returns:
  One-element tuple holding the list of velocities, one float32 array per bound
  parameter, shaped like it.
)")
        .def(
            "set_state",
            [](core::MomentumSGD& self, std::vector<Matrix> velocities) {
                // The vector was built from the Python arrays for this call, so it can be moved
                // from without touching the caller's list.
                self.restore_state(std::move(velocities));
            },
            py::arg("velocities"), R"(
Restore a state returned by get_state.

The optimizer must be bound to parameters of the same shapes (trace a batch with
it first); the state is checked whole before anything changes.

Args:
  velocities: One array per bound parameter.
)");

    // The usual Adam adds epsilon to the bias-corrected root; adding it to the raw root acts like
    // a larger epsilon during the first steps. With the defaults, the correction at step 1 is
    // sqrt(1 - 0.999), about 0.0316, so 1e-8 here corresponds to about 3.2e-7 in the usual form.
    // The two forms give close but not identical results.
    py::class_<core::ScaledStepAdam, Optimizer, std::shared_ptr<core::ScaledStepAdam>>(
        m, "ScaledStepAdam", R"(
Adam with the bias corrections folded into the step size.
)")
        .def(py::init<float, float, float, float>(), py::arg("learning_rate") = 0.001f,
             py::arg("beta_1") = 0.9f, py::arg("beta_2") = 0.999f, py::arg("epsilon") = 1e-8f,
             R"(
Create an Adam optimizer whose epsilon is added to the raw second-moment root.

Args:
  learning_rate: Step size used for updates.
  beta_1: Decay of the first-moment estimate, in [0, 1).
  beta_2: Decay of the second-moment estimate, in [0, 1).
  epsilon: Added to the root of the second moment.
)")
        .def(
            "get_state",
            [](const core::ScaledStepAdam& self) {
                // The step count belongs with the moments, since the bias corrections depend on
                // it: moments restored with a count of 0 would have their next step scaled as if
                // it were the first. The tuple keeps the order of set_state's arguments.
                return std::make_tuple(self.step_count(), self.first_moments(),
                                       self.second_moments());
            },
            R"(
Copy the optimizer's state.

Returns:
  Tuple of the step count and the lists of first and second moments, one
  float32 array per bound parameter, shaped like it.
)")
        .def(
            "set_state",
            [](core::ScaledStepAdam& self, std::int64_t step, std::vector<Matrix> m,
               std::vector<Matrix> v) { self.restore_state(step, std::move(m), std::move(v)); },
            py::arg("step"), py::arg("m"), py::arg("v"), R"(
Restore a state returned by get_state.

The optimizer must be bound to parameters of the same shapes (trace a batch with
it first); the state is checked whole before anything changes.

Args:
  step: Steps taken, at least 0.
  m: First moments, one array per bound parameter.
  v: Second moments, one array per bound parameter, none negative.
)");
}

// A solver takes its starting point from get_parameters and then calls loss_and_gradient for each
// trial point. That call sets the model's parameters, so when the solver stops, the model holds
// the last point evaluated, which need not be the best one; the caller has to write the chosen
// point back.
void register_full_batch_objective(py::module_& m) {
    using core::FullBatchObjective;
    // A model that keeps its own objective is a cycle through the objective's native
    // reference to it.
    py::class_<FullBatchObjective, std::shared_ptr<FullBatchObjective>>(
        m, "FullBatchObjective",
        collectable<FullBatchObjective, Holder::shared, SoleModel<&FullBatchObjective::model>>(),
        R"(
Loss and flat gradient over a whole data set, for quasi-Newton solvers.
)")
        .def(py::init([](std::shared_ptr<Layer> model, std::shared_ptr<Loss> loss_fn,
                         const Matrix& X, const Matrix& y, std::shared_ptr<Regularizer> regularizer,
                         std::optional<Matrix> sample_weight) {
                 // None arrives as a null shared_ptr. The model and the loss are checked before
                 // the native constructor uses them; the regularizer is not, because null is its
                 // default and stands for no penalty.
                 require_arg(model, "FullBatchObjective", "model", "a Layer");
                 require_arg(loss_fn, "FullBatchObjective", "loss_fn", "a Loss");
                 // The native constructor takes the regularizer before X and y, whereas Python
                 // takes it after them, so the two argument lists cannot be matched by position.
                 auto objective = std::make_shared<FullBatchObjective>(
                     std::move(model), std::move(loss_fn), std::move(regularizer), X, y,
                     std::move(sample_weight));
                 // Installed before the objective is returned, so no method called from Python
                 // finds it without a probe.
                 objective->set_visibility_probe(python_visibility_probe());
                 return objective;
             }),
             py::arg("model"), py::arg("loss_fn"), py::arg("X"), py::arg("y"),
             py::arg("regularizer") = py::none(), py::arg("sample_weight") = py::none(), R"(
Trace the model once on all rows.

Args:
  model: Differentiable network whose parameters are optimized.
  loss_fn: Loss function used for supervision.
  X: Feature matrix with samples in rows.
  y: Target matrix with matching row count.
  regularizer: Optional regularization term, given the whole data set as its batch.
  sample_weight: Optional per-row weights for the loss (a weighted mean).
)")
        .def_property_readonly("size", &FullBatchObjective::size, R"(
Number of values in the flat parameter vector.
)")
        .def(
            "get_parameters",
            [](const FullBatchObjective& self) {
                // The array is created uninitialised, and get_parameters receives just a pointer,
                // so the native side is relied on to fill size() doubles.
                FlatArray out(static_cast<py::ssize_t>(self.size()));
                self.get_parameters(out.mutable_data());
                return out;
            },
            R"(
Return the model's parameters as one flat float64 vector.

Returns:
  The parameters in the model's order, each flattened in row-major order; a
  tensor the model lists twice (a layer it uses twice) is one variable, at its
  first place.
)")
        .def(
            "loss_and_gradient",
            [](FullBatchObjective& self, const FlatArray& flat) {
                // The native call gets bare pointers and no length, so this check keeps it inside
                // the input buffer. The number of dimensions is tested first, because shape(0)
                // fails on a zero-dimensional array. With size() equal to 6, a vector of 6 passes,
                // while a 2 by 3 array is refused although it holds 6 values.
                if (flat.ndim() != 1 || flat.shape(0) != self.size()) {
                    throw std::runtime_error(
                        "FullBatchObjective.loss_and_gradient: params must "
                        "be a flat vector of " +
                        std::to_string(self.size()) + " values.");
                }
                // A new array per call lets a solver keep earlier gradients. It is allocated, and
                // its pointer taken, while the interpreter lock is still held, because Python
                // objects must not be created without it.
                FlatArray gradient(static_cast<py::ssize_t>(self.size()));
                // This may point into a converted copy: forcecast turns float32 or integer input
                // into float64, while contiguous float64 input is read in place.
                const double* in = flat.data();
                double* out = gradient.mutable_data();
                double loss = 0.0;
                {
                    // The inner block ends the release before make_tuple, which needs the lock. If
                    // the evaluation throws, the destructor takes the lock back before pybind11
                    // turns the exception into a Python one.
                    py::gil_scoped_release release;
                    loss = self.loss_and_gradient(in, out);
                }
                return py::make_tuple(loss, gradient);
            },
            py::arg("params"), R"(
Set the parameters from a flat vector and evaluate the loss and its gradient.

Args:
  params: Flat parameter vector in the order of get_parameters.

Returns:
  Tuple of the loss (with penalty) and the flat float64 gradient.
)")
        .def(
            "describe",
            [](FullBatchObjective& self) { return describe_replay(&self.inspect_replay()); },
            R"(
Describe how the traced forward pass replays.

Returns:
  The same dict as JITGraph.describe: "path" ("fused" or "ops"), "reason",
  "steps" and "steps_by_ops".
)");
}

void register_indexed_data_loader(py::module_& m) {
    using core::IndexedDataLoader;
    // Casting is refused (no forcecast): fractional indices are a caller's mistake.
    using RowArray = py::array_t<std::int64_t, py::array::c_style>;
    // Iteration is inherited from DataLoader, so a loop over this loader also begins with a reset,
    // which rewinds the current selection and does not drop it. Call select before the loop, not
    // inside it, to choose an epoch's rows.
    py::class_<IndexedDataLoader, core::DataLoader>(m, "IndexedDataLoader", R"(
Mini-batch iterator that serves chosen rows of dense matrices in a given order.
)")
        .def(py::init(
                 [](Matrix X, Matrix y, BatchSize batch_size, std::optional<Matrix> sample_weight) {
                     return std::make_unique<IndexedDataLoader>(
                         std::move(X), std::move(y), batch_size.rows, std::move(sample_weight));
                 }),
             py::arg("X"), py::arg("y"), py::arg("batch_size"),
             py::arg("sample_weight") = py::none(), R"(
Create a loader that serves every row in order until rows are selected.

Args:
  X: Feature matrix with samples in rows.
  y: Target matrix with matching row count.
  batch_size: Number of samples per batch.
  sample_weight: Optional per-row weights for the loss (a weighted mean).
)")
        .def(
            "select",
            [](IndexedDataLoader& self, const RowArray& rows) {
                // The call below counts the first axis alone, so without this test a 1 by 5 array
                // would select one row, not five.
                if (rows.ndim() != 1) {
                    throw std::invalid_argument(
                        "IndexedDataLoader.select: rows must be a one-dimensional array of "
                        "row indices, got " +
                        std::to_string(rows.ndim()) + " dimensions.");
                }
                // The native side reads consecutive 64-bit indices, which RowArray provides: int32
                // input is widened first, since that cast loses nothing, and strided input is
                // packed.
                self.select(rows.data(), static_cast<std::size_t>(rows.shape(0)));
            },
            py::arg("rows"), R"(
Serve the given rows, in this order, from the start of a new epoch.

Args:
  rows: One-dimensional integer array of row indices; repeats are allowed.

Notes:
  The selection is kept for the loader's lifetime and batches gather its rows
  as they are served, so a new selection every epoch allocates nothing once the
  longest has been seen; reset rewinds to the start of the current selection.
)");
}

}  // namespace

// Layer, Loss, Regularizer, Optimizer and DataLoader have to be registered before this runs.
// Looking up Loss or Optimizer would otherwise raise AttributeError, and pybind11 refuses a class
// whose base it does not know.
void register_estimator_support(py::module_& m) {
    // These five calls depend on those base classes and not on one another.
    register_activation_layers(m);
    register_losses(m);
    register_update_rules(m);
    register_full_batch_objective(m);
    register_indexed_data_loader(m);
}

}  // namespace zorvane::bindings
