// The registration groups, called in this order by the module entry: the five
// original ones, then the later additions.
#pragma once

#include <pybind11/pybind11.h>

namespace zorvane::bindings {

void register_core(pybind11::module_& m);
void register_objectives(pybind11::module_& m);
void register_optimizers(pybind11::module_& m);
void register_layers(pybind11::module_& m);
void register_training(pybind11::module_& m);
void register_runtime(pybind11::module_& m);
void register_inference(pybind11::module_& m);
// Called after the five: the pieces the scikit-learn estimators build on.
void register_estimator_support(pybind11::module_& m);
// The side-by-side training of many graphs, after everything else.
void register_side_by_side(pybind11::module_& m);
// The layers called with two inputs, after the side-by-side training.
void register_join_layers(pybind11::module_& m);

}  // namespace zorvane::bindings
