// The extension's entry point: sets the module docstring and registers the
// classes in the order Python sees them, then lets long native loops see Ctrl-C.
//
// The order is written here and nowhere else. It opens with the five groups the
// module has always started with (core, objectives, optimizers, layers, the
// training graph); the classes added since come after them, so a rung added to
// later is registered from its own file at a second place in the order rather
// than inside its group.
#include <pybind11/pybind11.h>

#include "bindings/interrupts.h"
#include "bindings/object_checks.h"
#include "bindings/registration.h"

namespace zorvane::bindings {
namespace {

// set_seed, then the autograd core, the models and the loader.
void register_core(pybind11::module_& m) {
    register_set_seed(m);
    register_autograd(m);
    register_models(m);
    register_data_loader(m);
}

}  // namespace
}  // namespace zorvane::bindings

PYBIND11_MODULE(tarvok_core, m) {
    namespace bindings = zorvane::bindings;
    m.doc() = "C++ Core Engine for Tarvok";
    bindings::register_core(m);
    bindings::register_objectives(m);
    bindings::register_optimizers(m);
    bindings::register_layers(m);
    bindings::register_training(m);
    bindings::register_threads(m);
    bindings::register_inference(m);
    bindings::register_smooth_activation_layers(m);
    bindings::register_estimator_objectives(m);
    bindings::register_estimator_optimizers(m);
    bindings::register_full_batch_objective(m);
    bindings::register_indexed_data_loader(m);
    bindings::register_side_by_side(m);
    bindings::register_join_layers(m);
    bindings::register_epoch_book(m);
    bindings::register_mode_layers(m);
    bindings::register_huber_loss(m);
    bindings::register_learning_rate_schedules(m);
    bindings::register_adamw(m);
    bindings::register_self_gated_activation_layers(m);
    bindings::register_embedding_layers(m);
    bindings::register_lockstep_trainer(m);
    bindings::install_interrupt_check();
    bindings::refuse_uninitialised_objects(m);
}
