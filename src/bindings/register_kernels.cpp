// The kernels' thread count: set_num_threads and get_num_threads, the threads
// one matrix product may use, which running in several processes needs to
// share out the machine's cores.
#include "bindings/registration.h"
#include "kernels/threads.h"

namespace zorvane::bindings {

namespace py = pybind11;

void register_threads(py::module_& m) {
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
}

}  // namespace zorvane::bindings
