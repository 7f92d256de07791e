// Data: the engine's random generator (set_seed) and the loaders, DataLoader and
// IndexedDataLoader.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <pybind11/typing.h>

#include "bindings/arguments.h"
#include "bindings/matrix_argument.h"
#include "bindings/registration.h"
#include "core/data/data_loader.h"
#include "core/data/indexed_data_loader.h"
#include "kernels/engine_rng.h"

namespace zorvane::bindings {

using core::DataLoader;

// Exposes the engine's seed function and two mini-batch loaders to Python. The constructors
// convert NumPy input into matrices and hand them to a native loader, which Python then owns. A
// Python loop goes through __iter__, which resets the loader and returns it, and then through
// __next__, which asks the loader for batches until it reports that none is left.
// IndexedDataLoader is bound as a subclass of DataLoader, so it inherits those iteration methods,
// and register_data_loader has to run before register_indexed_data_loader.
void register_set_seed(py::module_& m) {
    m.def("set_seed", &kernels::set_seed, py::arg("seed"), R"(
Seed the shared engine RNG.

Args:
  seed: Seed value used for layer initialization and dataloader shuffling.
)");
}

namespace {

// What iterating over a loader yields: (X, y), or (X, y, sample_weight).
using BatchItems = py::typing::Tuple<py::array_t<float>, py::ellipsis>;

}  // namespace

// The constructor's docstring is the loader's original one: sample_weight, added
// later, is described in docs/guide.md with the losses that weigh rows.
void register_data_loader(py::module_& m) {
    py::class_<DataLoader>(m, "DataLoader", R"(
Mini-batch iterator over dense feature and target matrices.
)")
        .def(py::init([](MatrixArgument<Matrix> X, MatrixArgument<Matrix> y, BatchSize batch_size,
                         bool shuffle, bool drop_last,
                         std::optional<MatrixArgument<Matrix>> sample_weight) {
                 // An omitted or None sample_weight leaves this optional empty, so the native
                 // constructor can tell an unweighted loader from one that was given weights.
                 std::optional<Matrix> weights;
                 if (sample_weight) weights = std::move(sample_weight->matrix);
                 return std::make_unique<DataLoader>(std::move(X.matrix), std::move(y.matrix),
                                                     batch_size.rows, shuffle, drop_last,
                                                     std::move(weights));
             }),
             py::arg("X"), py::arg("y"), py::arg("batch_size"), py::arg("shuffle") = true,
             py::arg("drop_last") = false, py::arg("sample_weight") = py::none(), R"(
Create a mini-batch loader from in-memory matrices.

Args:
  X: Feature matrix with samples in rows.
  y: Target matrix with matching row count.
  batch_size: Number of samples per batch.
  shuffle: Whether to shuffle rows at epoch boundaries.
  drop_last: Whether to drop the final partial batch.
)")
        .def("reset", &DataLoader::reset, "Reset iteration and reshuffle if enabled.")
        // The loader is its own iterator: it has one position, which the training
        // graph reads as well, so a separate iterator could only share it.
        .def(
            "__iter__",
            [](DataLoader& self) -> DataLoader& {
                // Rewinding here makes a for loop start at the beginning of an epoch even after an
                // earlier loop was left with break. It also means that calling iter() in mid-epoch
                // moves the one shared position, so two nested loops over the same loader disturb
                // each other.
                self.reset();
                return self;
            },
            py::return_value_policy::reference, R"(
Start a new epoch (as reset does, reshuffling if enabled) and return the loader.

A loop over the loader yields the epoch's batches, as next() does.
)")
        .def(
            "__next__",
            [](DataLoader& self) {
                // Fresh matrices on each call are moved into the returned arrays, so a batch that
                // Python keeps is not overwritten by the next one.
                Matrix X, y, w;
                // The overload that fills w is called for weighted loaders alone, and the same
                // test below decides whether the tuple has two or three items, so an unfilled w is
                // not returned.
                const bool served =
                    self.weighted() ? self.next_batch(X, y, w) : self.next_batch(X, y);
                // Tested before the casts, so the unfilled matrices of a finished epoch do not
                // reach Python. pybind11 turns this exception into StopIteration, which ends a for
                // loop.
                if (!served) throw py::stop_iteration();
                py::object features = py::cast(std::move(X));
                py::object targets = py::cast(std::move(y));
                if (!self.weighted()) return BatchItems(py::make_tuple(features, targets));
                return BatchItems(py::make_tuple(features, targets, py::cast(std::move(w))));
            },
            R"(
Serve the next batch of the epoch.

Returns:
  A tuple (X, y) of new float32 arrays holding the batch's rows, or
  (X, y, sample_weight) when the loader has sample weights, the weights as one
  column.

Raises:
  StopIteration: when the epoch has no batch left (until the next reset).
)");
}

void register_indexed_data_loader(py::module_& m) {
    using core::IndexedDataLoader;
    // Casting is refused (no forcecast): fractional indices are a caller's mistake.
    using RowArray = py::array_t<std::int64_t, py::array::c_style>;
    py::class_<IndexedDataLoader, core::DataLoader>(m, "IndexedDataLoader", R"(
Mini-batch iterator that serves chosen rows of dense matrices in a given order.
)")
        .def(py::init(
                 [](Matrix X, Matrix y, BatchSize batch_size, std::optional<Matrix> sample_weight) {
                     return std::make_unique<IndexedDataLoader>(
                         std::move(X), std::move(y), batch_size.rows, std::move(sample_weight));
                 }),
             py::arg("X"), py::arg("y"), py::arg("batch_size"),
             py::arg("sample_weight") = py::none(), R"(
Create a loader that serves every row in order until rows are selected.

Args:
  X: Feature matrix with samples in rows.
  y: Target matrix with matching row count.
  batch_size: Number of samples per batch.
  sample_weight: Optional per-row weights for the loss (a weighted mean).
)")
        .def(
            "select",
            [](IndexedDataLoader& self, const RowArray& rows) {
                // This runs before shape(0) is read: a zero-dimensional array has no first axis,
                // and a 3 by 2 array would pass on just 3 of its 6 values. pybind11 reports
                // invalid_argument to Python as ValueError.
                if (rows.ndim() != 1) {
                    throw std::invalid_argument(
                        "IndexedDataLoader.select: rows must be a one-dimensional array of "
                        "row indices, got " +
                        std::to_string(rows.ndim()) + " dimensions.");
                }
                // RowArray's c_style flag guarantees contiguous values. A strided slice such as
                // rows[::2] is therefore copied into a packed array first, and data() can be read
                // as shape(0) consecutive indices.
                self.select(rows.data(), static_cast<std::size_t>(rows.shape(0)));
            },
            py::arg("rows"), R"(
Serve the given rows, in this order, from the start of a new epoch.

Args:
  rows: One-dimensional integer array of row indices; repeats are allowed.

Notes:
  The selection is kept for the loader's lifetime and batches gather its rows
  as they are served, so a new selection every epoch allocates nothing once the
  longest has been seen; reset rewinds to the start of the current selection.
)");
}

}  // namespace zorvane::bindings
