// Objects whose __init__ never ran (made with cls.__new__(cls)) have no native part.
// The binding layer would otherwise hand such an object to native code as raw,
// uninitialised memory; every method and every argument refuses it instead.
#pragma once

#include <pybind11/pybind11.h>

namespace zorvane::bindings {

// Makes every class registered in `m` refuse its uninitialised objects, as `self`
// or as an argument, with a TypeError. Called once all classes are registered.
void refuse_uninitialised_objects(pybind11::module_& m);

// Throws that TypeError when `obj` is an engine object whose __init__ never ran.
void require_initialised(pybind11::handle obj);

}  // namespace zorvane::bindings
