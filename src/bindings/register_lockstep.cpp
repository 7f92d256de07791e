// LockstepTrainer: traced graphs of one data set trained on the same batches, each
// batch taken from the loader once (ensembles of native models, searches over their
// hyperparameters).
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "bindings/registration.h"
#include "core/training/lockstep_trainer.h"

namespace zorvane::bindings {

namespace py = pybind11;
using core::DataLoader;
using core::JITGraph;
using core::LockstepTrainer;

// The constructor takes a vector of shared pointers that pybind11 builds from the Python list, so
// appending to that list afterwards doesn't add a graph to the group.
void register_lockstep_trainer(py::module_& m) {
    py::class_<LockstepTrainer>(m, "LockstepTrainer", R"(
Many traced training graphs trained on the same batches, in lockstep.
)")
        .def(py::init<std::vector<std::shared_ptr<JITGraph>>>(), py::arg("graphs"), R"(
Create a group of traced graphs that train on the same batches.

Args:
  graphs: Traced JITGraph objects, each with its own model and optimizer, and
    all traced on batches of the loader they will train on (the same features,
    targets and sample weights, or lack of them).

Notes:
  fast_loop takes each batch from the loader once and trains every graph on it
  in turn, exactly as each graph's own fast_loop over the same batches would, so
  every network ends bit for bit as trained alone. What the group shares is what
  depends on the rows only: the loader's copies and the caches the batch sits in.
)")
        .def("__len__", &LockstepTrainer::size)
        .def(
            "fast_loop",
            [](LockstepTrainer& self, DataLoader& loader) {
                // The lock is released for this scope alone. It is taken back when the lambda
                // returns, before pybind11 turns the result into Python objects, so code reached
                // from self.fast_loop must acquire the GIL itself before touching Python.
                py::gil_scoped_release release;
                // The pass uses up the loader: it trains on the batches that remain, so a second
                // call without a reset finds none left. The returned pairs are matched to graphs
                // by position.
                return self.fast_loop(loader);
            },
            py::arg("dataloader"), R"(
Train every graph on the loader's remaining batches.

Args:
  dataloader: The loader all graphs train on; reset it for each epoch.

Returns:
  One (total loss, batch count) pair per graph, as JITGraph.fast_loop returns it.

Notes:
  Runs natively with the GIL released, on the calling thread. When a graph
  fails, the others still finish the pass; then the first failure is raised.
  Ctrl-C is raised at once.
)");
}

}  // namespace zorvane::bindings
