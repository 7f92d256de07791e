// Matrices taken from NumPy where user data comes in (loaders, predict). An array of
// more than two dimensions (images of n x 8 x 8 pixels, say) is refused with its
// shape and the reshape that fixes it: left to pybind11 it fails every overload, and
// the message lists the signatures followed by every value of the array. The shape
// the caller passed is kept, so that a one-dimensional array (read as one column)
// can be named as such when the model refuses it.
#pragma once

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::bindings {

// M is Matrix (a copy) or Eigen::Ref<const Matrix> (the caller's buffer when its
// layout allows).
template <class M>
struct MatrixArgument {
    M matrix;
    std::vector<pybind11::ssize_t> shape;  // as passed, before a 1-D array became a column
};

// "(4, 8, 8)", "(64,)": a shape as Python prints it.
inline std::string array_shape_text(const std::vector<pybind11::ssize_t>& shape) {
    std::string text = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + (shape.size() == 1 ? ",)" : ")");
}

// What to do with an array that is not two-dimensional.
inline std::string reshape_advice(std::size_t ndim) {
    if (ndim == 0) return "pass a 2-D array (rows × features)";
    if (ndim == 1) {
        return "for a single sample pass X.reshape(1, -1) (or X[i:i+1] rather than X[i])";
    }
    return "reshape it to 2-D (rows × features) first, for example X.reshape(len(X), -1)";
}

// The shape of an ndarray as a vector.
inline std::vector<pybind11::ssize_t> shape_of(const pybind11::array& array) {
    return {array.shape(), array.shape() + array.ndim()};
}

}  // namespace zorvane::bindings

namespace pybind11::detail {

template <class M>
struct type_caster<zorvane::bindings::MatrixArgument<M>> {
    using Argument = zorvane::bindings::MatrixArgument<M>;
    using Inner = make_caster<M>;
    static constexpr auto name = Inner::name;

    bool load(handle src, bool convert) {
        // Lists and other array-likes are turned into an array once, here, and that
        // array is what the inner caster converts.
        object given = reinterpret_borrow<object>(src);
        if (!isinstance<array>(src) && convert) {
            if (array converted = array::ensure(src)) given = std::move(converted);
        }
        std::vector<ssize_t> shape;
        if (isinstance<array>(given)) {
            const auto values = reinterpret_borrow<array>(given);
            shape = zorvane::bindings::shape_of(values);
            if (values.ndim() > 2) {
                throw type_error(
                    "expected a two-dimensional array (rows × features), got one "
                    "of shape " +
                    zorvane::bindings::array_shape_text(shape) + ": " +
                    zorvane::bindings::reshape_advice(shape.size()) + ".");
            }
        }
        if (!inner.load(given, convert)) return false;
        value.emplace(Argument{std::move(static_cast<M&>(inner)), std::move(shape)});
        return true;
    }

    operator Argument*() { return &*value; }
    operator Argument&() { return *value; }
    template <typename T>
    using cast_op_type = pybind11::detail::cast_op_type<T>;

private:
    Inner inner;
    std::optional<Argument> value;
};

}  // namespace pybind11::detail
