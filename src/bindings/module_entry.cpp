// The extension's entry point: sets the module docstring and registers the
// groups in order, then lets long native loops see Ctrl-C.
#include <pybind11/pybind11.h>

#include "bindings/interrupts.h"
#include "bindings/object_checks.h"
#include "bindings/registration.h"

PYBIND11_MODULE(tarvok_core, m) {
    m.doc() = "C++ Core Engine for Tarvok";
    zorvane::bindings::register_core(m);
    zorvane::bindings::register_objectives(m);
    zorvane::bindings::register_optimizers(m);
    zorvane::bindings::register_layers(m);
    zorvane::bindings::register_training(m);
    zorvane::bindings::register_runtime(m);
    zorvane::bindings::register_inference(m);
    zorvane::bindings::register_estimator_support(m);
    zorvane::bindings::register_side_by_side(m);
    zorvane::bindings::register_join_layers(m);
    zorvane::bindings::install_interrupt_check();
    zorvane::bindings::refuse_uninitialised_objects(m);
}
