// Optimizers: Optimizer, SGD, Adam, the update rules of the scikit-learn
// estimators' solvers, MomentumSGD and ScaledStepAdam, and AdamW. Python
// constructs them, hands them to a training graph, changes their step size and
// gradient-norm limit between steps and copies or restores their state (so that
// a training run can be pickled to another process and go on there exactly); the
// update rules themselves are not reachable from Python. Then the learning-rate
// schedules a training graph steps them by, registered after everything else.
#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "bindings/native_references.h"
#include "bindings/registration.h"
#include "core/optimizers/adam.h"
#include "core/optimizers/learning_rate_schedule.h"
#include "core/optimizers/momentum_sgd.h"
#include "core/optimizers/scaled_step_adam.h"
#include "core/optimizers/sgd.h"

namespace zorvane::bindings {

namespace py = pybind11;
using core::Adam;
using core::Optimizer;

namespace {

using AdamState = std::tuple<std::int32_t, std::vector<Matrix>, std::vector<Matrix>>;

}  // namespace

// Has to run before the other optimizer registrations: MomentumSGD and ScaledStepAdam need
// Optimizer as their base, and AdamW needs Adam.
void register_optimizers(py::module_& m) {
    // A trace binds the optimizer to the model's parameters and keeps the model
    // alive through it (a model that holds its own optimizer is a cycle). An
    // optimizer that a graph holds too is reported by neither: the graph reports
    // the model only when it alone holds the optimizer. The update rules below
    // inherit these slots.
    using OptimizerModel = SoleModel<&core::Optimizer::parameters_owner>;
    // No constructor is bound, so Python works with the concrete rules and finds these two
    // properties on each of them by inheritance. As an example of the limit, max_grad_norm = 1 and
    // a norm of 10 scale the gradients by about 0.1, while a norm of 0.5 gives a ratio near 2 that
    // min cuts to 1, leaving the gradients as they are.
    py::class_<Optimizer, std::shared_ptr<Optimizer>>(
        m, "Optimizer", collectable<Optimizer, Holder::shared, OptimizerModel>(), R"(
Base class for update rules.
)")
        .def_property(
            "learning_rate", [](const Optimizer& self) { return self.learning_rate(); },
            [](Optimizer& self, float value) { self.set_learning_rate(value); }, R"(
Step size of the next update; may be changed between steps without re-tracing.
)")
        .def_property(
            "max_grad_norm",
            [](const Optimizer& self) -> std::optional<double> {
                // The limit is held as a 32-bit float and widened here for Python. A value such as
                // 1.0 reads back exactly, but 0.1 reads back as about 0.10000000149, so code
                // comparing it with what was set needs a tolerance.
                const std::optional<float> limit = self.max_grad_norm();
                // An empty optional becomes None in Python, which keeps "no limit" distinct from a
                // number.
                if (!limit) return std::nullopt;
                return static_cast<double>(*limit);
            },
            [](Optimizer& self, std::optional<double> value) { self.set_max_grad_norm(value); },
            R"(
Limit on the global 2-norm of the gradients, or None (the default) for none.

Before each update, the gradients of the parameters the optimizer steps (a
tensor the model uses twice counted once) are multiplied by
min(1, max_grad_norm / (norm + 1e-6)), where norm is their total 2-norm, as
torch.nn.utils.clip_grad_norm_ does. May be changed between steps without
re-tracing; a value that is not a positive finite number raises ValueError.
)");

    // Unlike the other concrete rules in this file, SGD has no get_state or set_state, so code
    // that saves any optimizer's state has to allow for their absence. With a learning rate of
    // 0.01 and a gradient of 2, a parameter of 1 moves to 0.98.
    py::class_<core::SGD, Optimizer, std::shared_ptr<core::SGD>>(m, "SGD", R"(
Plain stochastic gradient descent optimizer.
)")
        .def(py::init<float>(), py::arg("learning_rate") = 0.01f, R"(
Create an SGD optimizer.

Args:
  learning_rate: Step size used for updates.
)");

    // Bias correction makes the first step independent of the gradient's size: the corrected
    // moments are g and g squared, so the step is about learning_rate in the direction of the
    // sign. A gradient of 4 and one of 0.04 both move a parameter by about 0.001.
    py::class_<Adam, Optimizer, std::shared_ptr<Adam>>(m, "Adam", R"(
Adam optimizer with bias-corrected first and second moments.
)")
        .def(py::init<float>(), py::arg("learning_rate") = 0.001f, R"(
Create an Adam optimizer.

Args:
  learning_rate: Step size used for updates.
)")
        .def(
            "get_state",
            [](const Adam& self) {
                // The tuple holds the matrices by value, so later steps don't change a state
                // already taken. Its order matches the parameters of set_state, which lets Python
                // write set_state(*state); the two have to be changed together.
                return AdamState{self.step_count(), self.first_moments(), self.second_moments()};
            },
            R"(
Copy the optimizer's state.

Returns:
  Tuple of the step count and the lists of first and second moments, one
  float32 array per bound parameter, shaped like it.
)")
        .def(
            "set_state",
            [](Adam& self, std::int32_t step, std::vector<Matrix> m, std::vector<Matrix> v) {
                // The lists are taken by value and moved on, which saves a second copy of matrices
                // as large as the model. m and v have the same shapes, so swapping them is noticed
                // only if a first moment is negative and so fails the check on second moments.
                self.restore_state(step, std::move(m), std::move(v));
            },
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

// Adds two rules that derive straight from Optimizer. They share its step size and gradient limit,
// but each binds its own get_state and set_state, because their states differ in shape.
void register_estimator_optimizers(py::module_& m) {
    // Under a constant gradient the velocity grows towards 1 / (1 - momentum) times a single step,
    // which is 10 times at the default 0.9. A learning rate chosen for plain SGD can therefore be
    // far too large here. The velocities are wrapped in a one-element tuple so that
    // set_state(*state) works as it does for the Adam rules.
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
                // Moves the list that pybind11 built for this call, so the caller's arrays aren't
                // touched. The matching of counts and shapes to the bound parameters is left to
                // restore_state.
                self.restore_state(std::move(velocities));
            },
            py::arg("velocities"), R"(
Restore a state returned by get_state.

The optimizer must be bound to parameters of the same shapes (trace a batch with
it first); the state is checked whole before anything changes.

Args:
  velocities: One array per bound parameter.
)");

    // Epsilon is added before the bias correction takes effect, so it weighs more in early steps
    // than in Adam. At step 1 with beta_2 = 0.999, the root of 1 - beta_2 is about 0.0316, so 1e-8
    // here acts like about 3.2e-7 in Adam's form. The keywords are beta_1 and beta_2, while AdamW
    // spells them beta1 and beta2.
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
                // The tuple has the same layout as Adam's state, but set_state takes the step as a
                // 64-bit integer here and as a 32-bit one in Adam. A count above 2147483647 is
                // accepted by this signature, while Adam's refuses it with a TypeError. make_tuple
                // stores copies, so the result is independent of later steps.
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

// rate is bound once, on the base class, and the four schedules below inherit it, adding their
// constructors and, where they have settings, read-only properties. With no setters, a different
// setting means a new schedule object.
void register_learning_rate_schedules(py::module_& m) {
    using core::LearningRateSchedule;
    using Schedule = std::shared_ptr<LearningRateSchedule>;
    // Only the engine's own schedules: a graph asks its schedule for a rate at
    // every step, with the interpreter lock released, so a rate written in Python
    // could not be asked. The concrete ones are final for the same reason (an
    // overridden rate would never be called).
    py::class_<LearningRateSchedule, Schedule>(m, "LearningRateSchedule", R"(
Base class for learning-rate schedules.
)")
        .def("rate", &LearningRateSchedule::rate, py::arg("step"), py::arg("base_rate"), R"(
Return the learning rate of a step.

Args:
  step: Optimizer steps taken before this one, at least 0 (the first is 0).
  base_rate: The optimizer's learning_rate, taken as a 32-bit float.

Returns:
  The rate a JITGraph with this schedule steps by at that step: computed in
  double precision and rounded to a 32-bit float.
)");

    py::class_<core::ConstantSchedule, LearningRateSchedule,
               std::shared_ptr<core::ConstantSchedule>>(m, "ConstantSchedule", py::is_final(),
                                                        R"(
Learning-rate schedule that keeps the base rate at every step.
)")
        .def(py::init<>(), "Create a constant schedule.");

    // The Python name is StepSchedule, while the C++ class is StepDecaySchedule. With base_rate
    // 0.01, step_size 10 and gamma 0.1, steps 0 to 9 run at 0.01, steps 10 to 19 at 0.001, and
    // step 25 at 0.01 * 0.1 ** 2 = 0.0001. A step_size of 0 would divide by zero, hence the
    // minimum of 1.
    py::class_<core::StepDecaySchedule, LearningRateSchedule,
               std::shared_ptr<core::StepDecaySchedule>>(m, "StepSchedule", py::is_final(), R"(
Learning-rate schedule that multiplies the rate by gamma every step_size steps.
)")
        .def(py::init<std::int64_t, double>(), py::arg("step_size"), py::arg("gamma") = 0.1, R"(
Create a step decay schedule: base_rate * gamma ** (step // step_size).

Args:
  step_size: Steps between two decays, at least 1.
  gamma: Factor of each decay, in (0, 1].
)")
        .def_property_readonly("step_size", &core::StepDecaySchedule::step_size,
                               "Steps between two decays.")
        .def_property_readonly("gamma", &core::StepDecaySchedule::gamma, "Factor of each decay.");

    // With total_steps 100, warmup_steps 10, min_rate 0 and a base rate of 0.1, step 5 runs at
    // 0.05, step 10 at 0.1, step 55, halfway down, at 0.05, and step 100 onwards at 0. With a
    // warm-up the very first step has rate 0. Keeping warmup_steps below total_steps leaves a
    // decay of at least one step to divide by.
    py::class_<core::CosineSchedule, LearningRateSchedule, std::shared_ptr<core::CosineSchedule>>(
        m, "CosineSchedule", py::is_final(), R"(
Learning-rate schedule with a linear warm-up and a cosine decay.
)")
        .def(py::init<std::int64_t, std::int64_t, double>(), py::arg("total_steps"),
             py::arg("warmup_steps") = 0, py::arg("min_rate") = 0.0, R"(
Create a cosine schedule.

The rate rises linearly from 0 to the base rate over the first warmup_steps
steps, then follows half a cosine from the base rate down to min_rate, which
it reaches at step total_steps and keeps from there on.

Args:
  total_steps: Step at which the decay ends, at least 1.
  warmup_steps: Steps of linear warm-up, in [0, total_steps).
  min_rate: Rate at the end of the decay, at least 0.
)")
        .def_property_readonly("total_steps", &core::CosineSchedule::total_steps,
                               "Step at which the decay ends.")
        .def_property_readonly("warmup_steps", &core::CosineSchedule::warmup_steps,
                               "Steps of linear warm-up.")
        .def_property_readonly("min_rate", &core::CosineSchedule::min_rate,
                               "Rate at the end of the decay.");

    // A base rate of 0.1 with the defaults starts at 0.1 / 25 = 0.004, peaks at 0.1 and ends at
    // 0.004 / 10000 = 4e-7. The optimizer's learning_rate is thus the peak, not the starting rate.
    // The final rate is derived from the starting rate, so changing div_factor moves both ends.
    // Both factors are divisors and have to stay above 0.
    py::class_<core::OneCycleSchedule, LearningRateSchedule,
               std::shared_ptr<core::OneCycleSchedule>>(m, "OneCycleSchedule", py::is_final(), R"(
One-cycle learning-rate schedule: up to the base rate, then down, on cosines.
)")
        .def(py::init<std::int64_t, double, double, double>(), py::arg("total_steps"),
             py::arg("pct_start") = 0.3, py::arg("div_factor") = 25.0,
             py::arg("final_div_factor") = 1e4, R"(
Create a one-cycle schedule whose peak is the base rate.

The rate rises from base_rate / div_factor to the base rate over the first
pct_start of total_steps, then falls to base_rate / div_factor /
final_div_factor at the last step, and keeps that rate after it.

Args:
  total_steps: Steps of the cycle, at least 1.
  pct_start: Share of the cycle spent rising, in [0, 1].
  div_factor: Base rate over the starting rate, above 0.
  final_div_factor: Starting rate over the final rate, above 0.
)")
        .def_property_readonly("total_steps", &core::OneCycleSchedule::total_steps,
                               "Steps of the cycle.")
        .def_property_readonly("pct_start", &core::OneCycleSchedule::pct_start,
                               "Share of the cycle spent rising.")
        .def_property_readonly("div_factor", &core::OneCycleSchedule::div_factor,
                               "Base rate over the starting rate.")
        .def_property_readonly("final_div_factor", &core::OneCycleSchedule::final_div_factor,
                               "Starting rate over the final rate.");
}

// Derives from Adam, so get_state and set_state are inherited and Adam must be registered first.
// The state carries the step count and moments but not the betas, epsilon or weight decay, so a
// restored run has to construct the optimizer with the same values. With the defaults the decay
// factor is 1 - 0.001 * 0.01 = 0.99999, which takes a parameter of 2 to 1.99998 before Adam's
// step. A learning rate of 0 switches the decay off too.
void register_adamw(py::module_& m) {
    py::class_<core::AdamW, Adam, std::shared_ptr<core::AdamW>>(m, "AdamW", R"(
Adam optimizer with decoupled weight decay.
)")
        .def(py::init<float, float, float, float, float>(), py::arg("learning_rate") = 0.001f,
             py::arg("beta1") = 0.9f, py::arg("beta2") = 0.999f, py::arg("epsilon") = 1e-8f,
             py::arg("weight_decay") = 0.01f, R"(
Create an AdamW optimizer.

Each step first multiplies every parameter it updates by
1 - learning_rate * weight_decay, then takes Adam's step from the result.

Args:
  learning_rate: Step size used for updates, at least 0.
  beta1: Decay of the first-moment estimate, in [0, 1).
  beta2: Decay of the second-moment estimate, in [0, 1).
  epsilon: Added to the root of the bias-corrected second moment, above 0.
  weight_decay: Decoupled weight decay coefficient, at least 0.
)");
}

}  // namespace zorvane::bindings
