// SideBySideTrainer: the epochs of many traced graphs trained together, the
// engine under the searches and ensembles of tarvok.model_selection. Registered
// after every other group, so their order is unchanged.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include "bindings/registration.h"
#include "core/training/side_by_side.h"

namespace zorvane::bindings {

namespace py = pybind11;
using core::DataLoader;
using core::EpochPart;
using core::IndexedDataLoader;
using core::JITGraph;
using core::PartResult;
using core::SideBySideTrainer;

namespace {

using RowArray = py::array_t<std::int64_t, py::array::c_style>;
// [[(loader, rows or None), ...] per member]
using EpochParts = py::typing::List<
    py::typing::List<py::typing::Tuple<DataLoader, py::typing::Optional<py::array>>>>;

// One member's parts, read from [(loader, rows or None), ...] while the
// interpreter lock is held; `keep` holds the row arrays until the epoch is over.
std::vector<EpochPart> member_parts(const py::handle& member, std::size_t m,
                                    std::vector<RowArray>& keep) {
    std::vector<EpochPart> parts;
    for (const py::handle& item : py::reinterpret_borrow<py::sequence>(member)) {
        const bool is_pair = py::isinstance<py::sequence>(item) && !py::isinstance<py::str>(item) &&
                             py::len(item) == 2;
        if (!is_pair) {
            throw py::type_error("SideBySideTrainer.train_epoch: each part of member " +
                                 std::to_string(m) +
                                 " must be a (loader, rows) pair, with rows None or an array of "
                                 "row indices.");
        }
        const auto pair = py::reinterpret_borrow<py::sequence>(item);
        EpochPart part;
        part.loader = pair[0].cast<DataLoader*>();
        if (part.loader == nullptr) {
            throw py::type_error("SideBySideTrainer.train_epoch: a part of member " +
                                 std::to_string(m) + " has no loader (got None).");
        }
        if (!pair[1].is_none()) {
            if (!py::isinstance<IndexedDataLoader>(pair[0])) {
                throw py::type_error(
                    "SideBySideTrainer.train_epoch: rows were given for a part of member " +
                    std::to_string(m) + ", but only an IndexedDataLoader can select rows.");
            }
            RowArray rows = pair[1].cast<RowArray>();
            if (rows.ndim() != 1) {
                throw std::invalid_argument(
                    "SideBySideTrainer.train_epoch: rows must be a one-dimensional array of row "
                    "indices, got " +
                    std::to_string(rows.ndim()) + " dimensions.");
            }
            part.indexed = pair[0].cast<IndexedDataLoader*>();
            part.rows = rows.data();
            part.row_count = static_cast<std::size_t>(rows.shape(0));
            keep.push_back(std::move(rows));
        }
        parts.push_back(part);
    }
    return parts;
}

}  // namespace

void register_side_by_side(py::module_& m) {
    py::class_<SideBySideTrainer>(m, "SideBySideTrainer", R"(
Many traced training graphs trained one epoch at a time, side by side.
)")
        .def(py::init<std::vector<std::shared_ptr<JITGraph>>>(), py::arg("graphs"), R"(
Create a group of traced graphs to train together.

Args:
  graphs: Traced JITGraph objects, each with its own model, optimizer and loaders.

Notes:
  Each member trains exactly as its own fast_loop would, so a network trained in
  a group is bit for bit the one trained alone. The members are shared out to the
  allowed threads (see tarvok.set_num_threads), one thread per member at a time.
)")
        .def("__len__", &SideBySideTrainer::size)
        .def(
            "train_epoch",
            [](SideBySideTrainer& self, const EpochParts& parts) {
                std::vector<RowArray> keep;
                std::vector<std::vector<EpochPart>> native;
                for (std::size_t i = 0; i < parts.size(); ++i) {
                    native.push_back(member_parts(parts[i], i, keep));
                }
                std::vector<std::vector<PartResult>> results;
                {
                    py::gil_scoped_release release;
                    self.train_epoch(native, results);
                }
                return results;
            },
            py::arg("parts"), R"(
Train every member on its parts of one epoch.

Args:
  parts: One list per member of (loader, rows) pairs, trained in order: rows is
    None to train the loader from where it stands, or an array of row indices that
    an IndexedDataLoader selects first. An empty list leaves the member alone.

Returns:
  One list per member of (total loss, batch count) pairs, one per part, as
  JITGraph.fast_loop returns them.

Notes:
  Runs natively with the GIL released. A loader may serve one member only. When
  a member fails, the others still finish the epoch and the first failure is
  raised.
)");
}

}  // namespace zorvane::bindings
