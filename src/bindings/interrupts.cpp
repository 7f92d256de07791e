#include "bindings/interrupts.h"

#include <pybind11/pybind11.h>

#include "core/training/interrupt.h"

namespace py = pybind11;

namespace zorvane::bindings {

namespace {

unsigned long main_thread_ident = 0;

// Python runs signal handlers on its main thread only, so other threads never
// need the lock for this.
void check_python_signals() {
    if (PyThread_get_thread_ident() != main_thread_ident) return;
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace

void install_interrupt_check() {
    main_thread_ident =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    core::set_interrupt_check(&check_python_signals);
}

}  // namespace zorvane::bindings
