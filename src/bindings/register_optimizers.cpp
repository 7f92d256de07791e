// Optimizers: Optimizer, SGD, Adam. Python only constructs them and hands them
// to a JITGraph; the update rules are not reachable from Python.
#include <memory>

#include "bindings/native_references.h"
#include "bindings/registration.h"
#include "core/optimizers/adam.h"
#include "core/optimizers/sgd.h"

namespace zorvane::bindings {

namespace py = pybind11;

void register_optimizers(py::module_& m) {
    // A trace binds the optimizer to the model's parameters and keeps the model
    // alive through it (a model that holds its own optimizer is a cycle). An
    // optimizer that a graph holds too is reported by neither: the graph reports
    // the model only when it alone holds the optimizer. The update rules below
    // inherit these slots.
    using OptimizerModel = SoleModel<&core::Optimizer::parameters_owner>;
    py::class_<core::Optimizer, std::shared_ptr<core::Optimizer>>(
        m, "Optimizer", collectable<core::Optimizer, Holder::shared, OptimizerModel>(), R"(
Base class for update rules.
)");

    py::class_<core::SGD, core::Optimizer, std::shared_ptr<core::SGD>>(m, "SGD", R"(
Plain stochastic gradient descent optimizer.
)")
        .def(py::init<float>(), py::arg("learning_rate") = 0.01f, R"(
Create an SGD optimizer.

Args:
  learning_rate: Step size used for updates.
)");

    py::class_<core::Adam, core::Optimizer, std::shared_ptr<core::Adam>>(m, "Adam", R"(
Adam optimizer with bias-corrected first and second moments.
)")
        .def(py::init<float>(), py::arg("learning_rate") = 0.001f, R"(
Create an Adam optimizer.

Args:
  learning_rate: Step size used for updates.
)");
}

}  // namespace zorvane::bindings
