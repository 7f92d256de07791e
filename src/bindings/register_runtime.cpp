// What running in several processes needs from the engine: the thread count of
// the matrix products (set_num_threads, get_num_threads), and Adam's state read
// and restored (Adam.get_state, Adam.set_state) so that a training run can be
// pickled to another process and go on there exactly. Registered after the five
// original groups, so the methods are added to the Adam class already there.
#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

#include "bindings/registration.h"
#include "core/optimizers/adam.h"
#include "kernels/threads.h"

namespace zorvane::bindings {

namespace py = pybind11;
using core::Adam;

namespace {

using AdamState = std::tuple<std::int32_t, std::vector<Matrix>, std::vector<Matrix>>;

AdamState adam_get_state(const Adam& self) {
    return {self.step_count(), self.first_moments(), self.second_moments()};
}

void adam_set_state(Adam& self, std::int32_t step, std::vector<Matrix> m, std::vector<Matrix> v) {
    self.restore_state(step, std::move(m), std::move(v));
}

// Adds `function` as method `name` of the already registered class `cls`, the
// way py::class_::def would have.
template <class Function, class... Extra>
void add_method(py::object cls, const char* name, Function&& function, const Extra&... extra) {
    py::cpp_function method(std::forward<Function>(function), py::name(name), py::is_method(cls),
                            py::sibling(py::getattr(cls, name, py::none())), extra...);
    py::setattr(cls, name, method);
}

}  // namespace

void register_runtime(py::module_& m) {
    m.def("set_num_threads", &kernels::set_product_threads, py::arg("threads"), R"(
Limit the threads of the engine's parallel matrix products.

The limit holds for every thread of the process; the calling thread's OpenMP
thread count is set to it as well.

Args:
  threads: Most threads one product may use, at least 1; a count above 16 per
    processor is taken as 16 per processor.
)");
    m.def("get_num_threads", &kernels::product_threads, R"(
Threads a matrix product started on the calling thread may use.

Returns:
  The smallest of the set_num_threads limit, the OpenMP runtime's thread count
  for the calling thread (OMP_NUM_THREADS, or one per core) and 16 per processor
  the process may run on.
)");

    py::object adam = m.attr("Adam");
    add_method(adam, "get_state", &adam_get_state, R"(
Copy the optimizer's state.

Returns:
  Tuple of the step count and the lists of first and second moments, one
  float32 array per bound parameter, shaped like it.
)");
    add_method(adam, "set_state", &adam_set_state, py::arg("step"), py::arg("m"), py::arg("v"), R"(
Restore a state returned by get_state.

The optimizer must be bound to parameters of the same shapes (trace a batch with
it first); the state is checked whole before anything changes.

Args:
  step: Steps taken, at least 0.
  m: First moments, one array per bound parameter.
  v: Second moments, one array per bound parameter, none negative.
)");
}

}  // namespace zorvane::bindings
