/*
 * Gives each pybind11 class found in a module an allocation hook that throws a TypeError naming
 * the class, and offers the same test for code holding a bare handle. The setup pass walks the
 * module's dictionary and stores each class name at the index of the hook it installs, which is
 * how a hook finds its name later. The last two functions serve CollectableSlots: they visit and
 * clear the entries pybind11 keeps per object in its patients table.
 */
#include "bindings/object_checks.h"

#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "bindings/native_references.h"

namespace py = pybind11;

namespace zorvane::bindings {

namespace {

std::string short_name(const char* tp_name) {
    std::string name = tp_name;
    const std::size_t dot = name.rfind('.');
    // "tarvok_core.Tensor" becomes "Tensor"; a name without a dot is returned whole.
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

py::type_error uninitialised(const std::string& name) {
    return py::type_error(name + " object was created without running " + name +
                          ".__init__ (for example by " + name + ".__new__), so it has no native " +
                          "part; create it by calling the class, and call " + name +
                          ".__init__ from the __init__ of a subclass.");
}

// The binding layer allocates raw memory for an object without a native part when
// it is used; each class gets a hook of its own that refuses instead, so the
// message can name the class.
constexpr std::size_t kMaxClasses = 64;
std::array<std::string, kMaxClasses> hooked_names;

// The hook signature carries only a size, so the class is identified by the index I, with one
// instantiation per slot.
template <std::size_t I>
void* refuse_allocation(std::size_t) {
    throw uninitialised(hooked_names[I]);
}

template <std::size_t... I>
constexpr std::array<void* (*)(std::size_t), sizeof...(I)> make_hooks(std::index_sequence<I...>) {
    return {&refuse_allocation<I>...};
}

constexpr auto hooks = make_hooks(std::make_index_sequence<kMaxClasses>());

}  // namespace

void refuse_uninitialised_objects(py::module_& m) {
    std::size_t next = 0;
    for (auto item : m.attr("__dict__").cast<py::dict>()) {
        py::handle value = item.second;
        if (!PyType_Check(value.ptr())) continue;
        auto* type = reinterpret_cast<PyTypeObject*>(value.ptr());
        py::detail::type_info* tinfo = py::detail::get_type_info(type);
        // A Python subclass of a bound class yields its base's record here; skipping it keeps the
        // base from being hooked again under the wrong name.
        if (tinfo == nullptr || tinfo->type != type) continue;
        // Tested before the write, so 64 classes fit and a 65th makes the import fail.
        if (next == kMaxClasses)
            py::pybind11_fail("refuse_uninitialised_objects: too many classes");
        hooked_names[next] = short_name(type->tp_name);
        tinfo->operator_new = hooks[next];
        ++next;
    }
}

void require_initialised(py::handle obj) {
    if (!obj || obj.is_none()) return;
    py::detail::type_info* tinfo = py::detail::get_type_info(Py_TYPE(obj.ptr()));
    if (tinfo == nullptr) return;
    auto* inst = reinterpret_cast<py::detail::instance*>(obj.ptr());
    if (inst->get_value_and_holder().value_ptr() == nullptr) {
        throw uninitialised(short_name(tinfo->type->tp_name));
    }
}

int visit_kept_alive(PyObject* self, visitproc visit, void* arg) {
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    if (!inst->has_patients) return 0;
    auto& patients = py::detail::get_internals().patients;
    auto it = patients.find(self);
    if (it == patients.end()) return 0;
    // Py_VISIT returns from this function as soon as visit gives a nonzero result.
    for (PyObject* patient : it->second) Py_VISIT(patient);
    return 0;
}

void clear_kept_alive(PyObject* self) {
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    if (inst->has_patients) py::detail::clear_patients(self);
}

}  // namespace zorvane::bindings
