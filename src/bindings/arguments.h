// Argument handling shared by the registrations: one way to refuse None for an
// object the engine needs, and the one binding behind forward and __call__ of
// every layer class.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "bindings/object_checks.h"
#include "bindings/tensor_ref.h"
#include "layers/layer.h"

namespace zorvane::bindings {

// Refuses None (a null pointer or holder) with "<call>: <name> must be <kind>,
// not None." (kind: "a Tensor", "an Op") as a TypeError, or as another error type where that is
// documented (the loaders of the training graph raise RuntimeError).
template <class Error = pybind11::type_error, class Pointer>
decltype(auto) require_arg(const Pointer& value, const char* call, const char* name,
                           const char* kind) {
    if (!value) {
        throw Error(std::string(call) + ": " + name + " must be " + kind + ", not None.");
    }
    return *value;
}

// forward and __call__ of every layer: refuses None, dispatches through the
// virtual forward, and ties the result to its tape.
inline TensorRef layer_forward(core::Layer& self, autograd::Tape* tape, autograd::Tensor* input) {
    require_arg(tape, "forward", "tape", "a Tape");
    require_arg(input, "forward", "input", "a Tensor");
    autograd::Tensor* output = self.forward(tape, input);
    return {output, python_object(tape)};
}

// Binds forward with `forward_doc` and __call__ as its alias (with `call_doc`, or
// no docstring when it is null).
template <class Class>
Class& def_forward(Class& cls, const char* forward_doc,
                   const char* call_doc = "Alias for forward.") {
    cls.def("forward", &layer_forward, forward_doc);
    if (call_doc != nullptr) {
        cls.def("__call__", &layer_forward, call_doc);
    } else {
        cls.def("__call__", &layer_forward);
    }
    return cls;
}

}  // namespace zorvane::bindings

namespace zorvane::bindings {

// A shared reference taken from Python for native code to keep. Unlike a plain
// std::shared_ptr argument it refuses an object whose __init__ never ran, which the
// binding layer would otherwise pass on as an empty pointer (read as None) or refuse
// with an unrelated message.
template <class T>
struct Shared {
    std::shared_ptr<T> ptr;
};

// A file system path given as str, bytes or any os.PathLike, as the bytes the
// operating system receives (a str is encoded as UTF-8).
struct FilePath {
    std::string bytes;
};

// A loader's batch size: any integer up to 2**64 - 1. A negative one arrives as 0,
// so the loader refuses it with the message it gives 0 rather than the binding
// layer failing the call as one of the wrong type.
struct BatchSize {
    std::uint64_t rows = 0;
};

}  // namespace zorvane::bindings

namespace pybind11::detail {

template <class T>
struct type_caster<zorvane::bindings::Shared<T>> {
    using Inner = make_caster<std::shared_ptr<T>>;
    PYBIND11_TYPE_CASTER(zorvane::bindings::Shared<T>, Inner::name);

    bool load(handle src, bool convert) {
        zorvane::bindings::require_initialised(src);
        Inner inner;
        if (!inner.load(src, convert)) return false;
        value.ptr = cast_op<std::shared_ptr<T>>(std::move(inner));
        return true;
    }

    static handle cast(const zorvane::bindings::Shared<T>& src, return_value_policy policy,
                       handle parent) {
        return Inner::cast(src.ptr, policy, parent);
    }
};

template <>
struct type_caster<zorvane::bindings::BatchSize> {
    using Rows = make_caster<std::uint64_t>;
    PYBIND11_TYPE_CASTER(zorvane::bindings::BatchSize, Rows::name);

    bool load(handle src, bool convert) {
        Rows rows;
        if (rows.load(src, convert)) {
            value.rows = cast_op<std::uint64_t>(rows);
            return true;
        }
        make_caster<std::int64_t> signed_rows;
        if (!signed_rows.load(src, convert)) return false;
        value.rows = 0;  // negative: an unsigned count that loaded would have matched above
        return true;
    }

    static handle cast(const zorvane::bindings::BatchSize& src, return_value_policy policy,
                       handle parent) {
        return Rows::cast(src.rows, policy, parent);
    }
};

template <>
struct type_caster<zorvane::bindings::FilePath> {
    PYBIND11_TYPE_CASTER(zorvane::bindings::FilePath,
                         const_name("str | bytes | os.PathLike[str] | os.PathLike[bytes]"));

    bool load(handle src, bool) {
        object path = reinterpret_steal<object>(PyOS_FSPath(src.ptr()));
        if (!path) {
            PyErr_Clear();
            return false;
        }
        if (!PyBytes_Check(path.ptr())) {
            // Strict UTF-8: a str that cannot be encoded (a lone surrogate) is refused
            // rather than turned into some other name.
            path = reinterpret_steal<object>(PyUnicode_AsUTF8String(path.ptr()));
            if (!path) {
                PyErr_Clear();
                return false;
            }
        }
        value.bytes.assign(PyBytes_AS_STRING(path.ptr()),
                           static_cast<std::size_t>(PyBytes_GET_SIZE(path.ptr())));
        return true;
    }

    static handle cast(const zorvane::bindings::FilePath& src, return_value_policy, handle) {
        return bytes(src.bytes).release();
    }
};

}  // namespace pybind11::detail
