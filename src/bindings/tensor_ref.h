// How native tensors reach Python. A Tensor is never owned by Python: what Python
// receives is a reference to a tensor owned by a tape or a layer. The Python object
// keeps that owner alive, so a reference can never outlive the storage behind it,
// and a tensor that already has a Python object is always returned as that object.
#pragma once

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "autograd/tensor.h"

namespace zorvane::bindings {

namespace py = pybind11;

// A tensor together with the Python object that owns it.
struct TensorRef {
    autograd::Tensor* tensor = nullptr;
    py::handle owner;
};

// The existing Python object of a bound native object (its most derived type).
template <class T>
py::object python_object(T* native) {
    return py::cast(native, py::return_value_policy::reference);
}

inline std::vector<TensorRef> tensor_refs(const std::vector<autograd::Tensor*>& tensors,
                                          py::handle owner) {
    std::vector<TensorRef> refs;
    refs.reserve(tensors.size());
    for (autograd::Tensor* t : tensors) refs.push_back({t, owner});
    return refs;
}

}  // namespace zorvane::bindings

namespace pybind11::detail {

template <>
struct type_caster<zorvane::bindings::TensorRef> {
    PYBIND11_TYPE_CASTER(zorvane::bindings::TensorRef,
                         make_caster<zorvane::autograd::Tensor>::name);

    bool load(handle, bool) { return false; }  // only ever returned to Python

    static handle cast(const zorvane::bindings::TensorRef& ref, return_value_policy, handle) {
        if (ref.tensor == nullptr) return none().release();
        object obj = reinterpret_steal<object>(make_caster<zorvane::autograd::Tensor*>::cast(
            ref.tensor, return_value_policy::reference, handle()));
        // A fresh wrapper (no other reference yet) gets its owner tied to it once.
        if (obj && ref.owner && obj.ref_count() == 1) keep_alive_impl(obj, ref.owner);
        return obj.release();
    }
};

}  // namespace pybind11::detail
