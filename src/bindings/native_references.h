// Garbage collection through native owners. A Python model or op that native code
// holds (a module's child, a graph's model, a tape's op) is kept alive by that
// native reference, which the collector cannot see. The Python objects whose native
// part holds such references report them from tp_traverse, so that a cycle running
// through them (an op that keeps the tensors of the tape that records it) is
// collected. A reference is reported only when its chain of native owners belongs to
// the reporting object alone, so nothing is ever reported twice or by an object that
// could not release it.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

namespace zorvane::bindings {

namespace py = pybind11;

// The deleter through which pybind11 lets a native shared reference keep the Python
// object of a trampoline alive.
using PythonLifeSupport =
    py::detail::smart_holder_type_caster_support::shared_ptr_trampoline_self_life_support;

// Visits the objects that `self` keeps alive through the binding layer's keep-alive
// (a Tensor keeps the Python object of its tape or layer).
int visit_kept_alive(PyObject* self, visitproc visit, void* arg);

// Releases what visit_kept_alive visits.
void clear_kept_alive(PyObject* self);

// The Python object that `held` keeps alive when it is the only native reference to
// a Python subclass instance (Module or Op subclasses), else null.
template <class T>
PyObject* sole_python_owner(const std::shared_ptr<T>& held) {
    if (!held || held.use_count() != 1) return nullptr;
    auto* support = std::get_deleter<PythonLifeSupport>(held);
    return support != nullptr ? support->self : nullptr;
}

// Whether pybind11 has laid out the value and holder slots of `self` yet. The
// collector can visit an instance before that: the first instance of a new Python
// subclass makes a weak reference to its type while being laid out, and that
// allocation may start a collection. Until then the layout is all zeros.
inline bool layout_allocated(PyObject* self) {
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    return inst->simple_layout || inst->nonsimple.status != nullptr;
}

// The native object behind `self` when `self` is its only owner, else null.
template <class T>
T* solely_owned(PyObject* self) {
    if (!layout_allocated(self)) return nullptr;
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    py::detail::value_and_holder v_h = inst->get_value_and_holder();
    if (!v_h.holder_constructed()) return nullptr;
    const auto& holder = v_h.template holder<std::shared_ptr<T>>();
    return holder.use_count() == 1 ? holder.get() : nullptr;
}

// The same for classes held by pybind11's smart holder.
template <class T>
T* solely_owned_smart(PyObject* self) {
    if (!layout_allocated(self)) return nullptr;
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    py::detail::value_and_holder v_h = inst->get_value_and_holder();
    if (!v_h.holder_constructed()) return nullptr;
    const auto& holder = v_h.template holder<py::smart_holder>();
    if (!holder.is_populated || holder.vptr.use_count() != 1) return nullptr;
    return static_cast<T*>(v_h.value_ptr());
}

enum class Holder { none, shared, smart };

template <class T, Holder kind>
T* sole_native(PyObject* self) {
    if constexpr (kind == Holder::shared) return solely_owned<T>(self);
    if constexpr (kind == Holder::smart) return solely_owned_smart<T>(self);
    return nullptr;
}

template <class T, Holder kind, class Traverse, class Clear>
struct CollectableSlots {
    static int traverse(PyObject* self, visitproc visit, void* arg) {
#if PY_VERSION_HEX >= 0x03090000
        Py_VISIT(Py_TYPE(self));
#endif
        if (int r = visit_kept_alive(self, visit, arg)) return r;
        if (T* native = sole_native<T, kind>(self)) return Traverse{}(*native, visit, arg);
        return 0;
    }
    static int clear(PyObject* self) {
        clear_kept_alive(self);
        if (T* native = sole_native<T, kind>(self)) Clear{}(*native);
        return 0;
    }
};

// Makes the class collectable: `Traverse{}(native, visit, arg)` reports the Python
// objects that the solely owned native object keeps alive, `Clear{}(native)` lets go
// of them.
template <class T, Holder kind, class Traverse, class Clear = Traverse>
py::custom_type_setup collectable() {
    return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
        auto* type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = &CollectableSlots<T, kind, Traverse, Clear>::traverse;
        type->tp_clear = &CollectableSlots<T, kind, Traverse, Clear>::clear;
    });
}

// For classes whose native part keeps one Python model through `Getter` (a member
// function returning a shared_ptr): the model is reported only while that is its
// one native reference, so no other owner can report it too.
template <auto Getter>
struct SoleModel {
    template <class T>
    int operator()(T& native, visitproc visit, void* arg) const {
        if (PyObject* held = sole_python_owner((native.*Getter)())) Py_VISIT(held);
        return 0;
    }
    template <class T>
    void operator()(T&) const {}
};

// For classes whose native part holds no Python objects (tensors).
struct NothingHeld {
    template <class T>
    int operator()(T&, visitproc, void*) const {
        return 0;
    }
    template <class T>
    void operator()(T&) const {}
};

}  // namespace zorvane::bindings
