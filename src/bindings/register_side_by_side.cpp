// Groups: many networks trained side by side on threads. SideBySideTrainer
// trains the epochs of many traced graphs together, the engine under the
// searches and ensembles of tarvok.model_selection; StochasticEpochs runs the
// epochs of an estimator's stochastic fit natively, alone or side by side with
// other fits.
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include "bindings/registration.h"
#include "core/training/side_by_side.h"
#include "core/training/stochastic_epochs.h"

namespace zorvane::bindings {

namespace py = pybind11;
using core::DataLoader;
using core::EpochPart;
using core::IndexedDataLoader;
using core::JITGraph;
using core::NumPyRandomState;
using core::PartResult;
using core::SideBySideTrainer;
using core::StochasticEpochs;

namespace {

using RowArray = py::array_t<std::int64_t, py::array::c_style>;
// [[(loader, rows or None), ...] per member]
using EpochParts = py::typing::List<
    py::typing::List<py::typing::Tuple<DataLoader, py::typing::Optional<py::array>>>>;

// What an epoch reads without the interpreter lock, held until it is over: the
// loaders and the row arrays (another thread may drop its own references).
struct EpochReferences {
    // Each entry owns a reference to the Python loader behind an EpochPart's raw loader and
    // indexed pointers. The parts own nothing themselves, so these references must outlive the
    // native training call.
    std::vector<py::object> loaders;
    // Holds the arrays after conversion, not the ones the caller passed. When the caller's rows
    // had another dtype or layout, the converted array may have no other owner, and the part's
    // rows pointer would dangle without this entry.
    std::vector<RowArray> rows;
};

// One member's parts, read from [(loader, rows or None), ...] while the
// interpreter lock is held.
std::vector<EpochPart> member_parts(const py::handle& member, std::size_t m,
                                    EpochReferences& keep) {
    // Turns one member's Python list into plain structs that can be read without the interpreter
    // lock. The result is usable only while the references added to `keep` live. A throw part-way
    // through leaves some entries in `keep`, which the caller drops as the exception passes.
    std::vector<EpochPart> parts;
    for (const py::handle& item : py::reinterpret_borrow<py::sequence>(member)) {
        // A string counts as a Python sequence, so without the second test a two-character one
        // such as "ab" would pass as a pair and fail later with a less helpful message. Lists of
        // length two are accepted as well as tuples. The length is asked for last, because an item
        // that is no sequence may have none.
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
        // pybind11 casts None to a null pointer rather than failing, hence the null test below. An
        // object of an unrelated type makes the cast itself throw.
        part.loader = pair[0].cast<DataLoader*>();
        keep.loaders.push_back(pair[0]);
        if (part.loader == nullptr) {
            throw py::type_error("SideBySideTrainer.train_epoch: a part of member " +
                                 std::to_string(m) + " has no loader (got None).");
        }
        // With None the part keeps EpochPart's defaults for indexed, rows and row_count, and just
        // the loader is set.
        if (!pair[1].is_none()) {
            // Tested before the cast to IndexedDataLoader*, so that a plain loader given with rows
            // is reported with its member's number instead of as a bare cast failure.
            if (!py::isinstance<IndexedDataLoader>(pair[0])) {
                throw py::type_error(
                    "SideBySideTrainer.train_epoch: rows were given for a part of member " +
                    std::to_string(m) + ", but only an IndexedDataLoader can select rows.");
            }
            // Converts to contiguous int64, because the engine gets a bare pointer and a count.
            // RowArray leaves out pybind11's forcecast flag, so NumPy applies only casts that
            // preserve values: int32 rows are widened, while float64 rows raise an error rather
            // than being truncated.
            RowArray rows = pair[1].cast<RowArray>();
            // The count is taken from the first dimension alone, so a 3x2 array would pass as 3
            // rows although it holds 6 values. An empty one-dimensional array gets through with a
            // row_count of 0.
            if (rows.ndim() != 1) {
                throw std::invalid_argument(
                    "SideBySideTrainer.train_epoch: rows must be a one-dimensional array of row "
                    "indices, got " +
                    std::to_string(rows.ndim()) + " dimensions.");
            }
            part.indexed = pair[0].cast<IndexedDataLoader*>();
            // Read before the array is moved into `keep`, since the moved-from handle is null. The
            // move passes on the reference to the same NumPy object, so the pointer stays valid,
            // even when the vector later reallocates.
            part.rows = rows.data();
            part.row_count = static_cast<std::size_t>(rows.shape(0));
            keep.rows.push_back(std::move(rows));
        }
        parts.push_back(part);
    }
    return parts;
}

// Maps the Python spelling to the engine's enumeration. An unknown name, the empty one included,
// throws while the constructor's arguments are being prepared, so no StochasticEpochs is built
// from it.
core::StepSchedule step_schedule(const std::string& name) {
    if (const auto schedule = core::step_schedule_named(name)) return *schedule;
    throw std::invalid_argument(
        "StochasticEpochs: schedule must be 'constant', 'invscaling' or "
        "'adaptive', got '" +
        name + "'.");
}

using KeyArray = py::array_t<std::uint32_t, py::array::c_style>;

NumPyRandomState generator_from(const KeyArray& key, int position) {
    // The dimension test comes first because shape(0) on a zero-dimensional array throws an index
    // error of its own. The length must match exactly, as the generator receives a bare pointer
    // with no count.
    if (key.ndim() != 1 || key.shape(0) != NumPyRandomState::kStateWords) {
        throw std::invalid_argument(
            "StochasticEpochs: rng_key must hold the 624 words of an MT19937 state.");
    }
    return NumPyRandomState(key.data(), position);
}

}  // namespace

// The signatures below name JITGraph and the loader classes. pybind11 writes its signature text at
// the time of each def, and shows Python names just for classes registered by then, so this should
// run after the groups that register those classes.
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
            [](SideBySideTrainer& self, const EpochParts& parts, bool keep_failures) {
                // Declared ahead of the lock release, so it is destroyed after the lock is back:
                // dropping Python references requires holding it.
                EpochReferences keep;
                std::vector<std::vector<EpochPart>> native;
                for (std::size_t i = 0; i < parts.size(); ++i) {
                    // The parts of all members are read and checked before training starts, so a
                    // malformed part in the last member raises while every network is still
                    // untouched. The index is passed along for the error messages.
                    native.push_back(member_parts(parts[i], i, keep));
                }
                std::vector<std::vector<PartResult>> results;
                {
                    // From here to the end of the block only C++ data may be touched. If
                    // train_epoch throws, this object's destructor retakes the lock during
                    // unwinding, before `keep` lets go of its references and before pybind11 turns
                    // the exception into a Python one.
                    py::gil_scoped_release release;
                    // The engine's flag has the opposite sense: the default keep_failures=False
                    // arrives as true, which asks for the first failure to be raised.
                    self.train_epoch(native, results, !keep_failures);
                }
                return results;
            },
            py::arg("parts"), py::kw_only(), py::arg("keep_failures") = false, R"(
Train every member on its parts of one epoch.

Args:
  parts: One list per member of (loader, rows) pairs, trained in order: rows is
    None to train the loader from where it stands, or an array of row indices that
    an IndexedDataLoader selects first. An empty list leaves the member alone.
  keep_failures: Whether a member's failure is kept for raise_failure instead of
    raised, so that the other members' results still come back.

Returns:
  One list per member of (total loss, batch count) pairs, one per part, as
  JITGraph.fast_loop returns them; empty for a member that failed.

Notes:
  Runs natively with the GIL released. A loader may serve one member only. When
  a member fails, the others still finish the epoch; then the first failure is
  raised, unless keep_failures. Ctrl-C is raised either way.
)")
        .def(
            "raise_failure",
            [](const SideBySideTrainer& self, std::size_t member) {
                // Only the upper bound needs a test, because pybind11 already refuses a negative
                // number for an unsigned parameter. In a group of 3, members 0 to 2 pass and 3
                // raises IndexError.
                if (member >= self.size()) {
                    throw py::index_error("SideBySideTrainer.raise_failure: member " +
                                          std::to_string(member) + " is not in a group of " +
                                          std::to_string(self.size()) + ".");
                }
                // A null pointer means the member did not fail, and the call then returns None.
                // Rethrowing sends the stored exception through pybind11's usual translation, so
                // Python sees the same type as if it had been raised directly.
                if (const std::exception_ptr failure = self.failure(member)) {
                    std::rethrow_exception(failure);
                }
            },
            py::arg("member"), R"(
Raise the failure a member met in the last train_epoch, if any.

Args:
  member: The member's position in the group.
)");

    // The constructor takes a fit's state in the middle, and the properties at the end give that
    // state back under the same names: order, rng_key, rng_position, n_iter, t, best_loss and
    // no_improvement_count. Keep both sides in step, so that values read here can be handed to a
    // new object or back to Python code.
    py::class_<StochasticEpochs>(m, "StochasticEpochs", R"(
The epochs of an estimator's stochastic fit after its first, run natively.
)")
        .def(
            py::init([](std::shared_ptr<JITGraph> graph, IndexedDataLoader* loader,
                        const RowArray& order,
                        std::vector<std::pair<std::int64_t, std::int64_t>> parts, bool shuffle,
                        bool full_batch, const KeyArray& rng_key, int rng_position, double tol,
                        int n_iter_no_change, int max_iter, const std::string& schedule,
                        double learning_rate_init, double power_t, int n_iter, std::int64_t t,
                        double best_loss, int no_improvement_count) {
                // The copy below takes shape(0) elements, which is the whole array only when there
                // is one dimension.
                if (order.ndim() != 1) {
                    throw std::invalid_argument(
                        "StochasticEpochs: order must be a one-dimensional array of row indices.");
                }
                // The braces fill EpochRules by position, so this order must follow its
                // declaration. tol, learning_rate_init and power_t are all doubles, and swapping
                // two of them would still compile.
                core::EpochRules rules{
                    tol,    n_iter_no_change, max_iter, step_schedule(schedule), learning_rate_init,
                    power_t};
                // Also filled by position, with n_iter and no_improvement_count both plain ints. A
                // fit handed over after a first epoch of 150 rows passes n_iter 1 and t 150.
                core::EpochCounters counters{n_iter, t, best_loss, no_improvement_count};
                // The graph is shared with Python through its shared_ptr, but the loader is a raw
                // pointer. keep_alive<1, 3> covers it: 1 is the object being built, 2 the graph
                // and 3 the loader, so inserting an argument before the loader means changing that
                // number. The order is copied into a vector, so shuffling it never alters the
                // caller's array.
                return std::make_unique<StochasticEpochs>(
                    std::move(graph), loader,
                    std::vector<std::int64_t>(order.data(), order.data() + order.shape(0)),
                    std::move(parts), shuffle, full_batch, generator_from(rng_key, rng_position),
                    rules, counters);
            }),
            py::arg("graph"), py::arg("loader"), py::arg("order"), py::arg("parts"), py::kw_only(),
            py::arg("shuffle"), py::arg("full_batch"), py::arg("rng_key"), py::arg("rng_position"),
            py::arg("tol"), py::arg("n_iter_no_change"), py::arg("max_iter"), py::arg("schedule"),
            py::arg("learning_rate_init"), py::arg("power_t"), py::arg("n_iter"), py::arg("t"),
            py::arg("best_loss"), py::arg("no_improvement_count"), py::keep_alive<1, 3>(), R"(
Continue a stochastic fit natively from the end of an epoch.

Args:
  graph: The fit's traced JITGraph (its model, optimizer and loss).
  loader: An IndexedDataLoader holding the fit's rows; kept alive by this object.
  order: The rows' order the last epoch drew; each epoch shuffles it again.
  parts: (first, last) ranges of positions in the order, trained one after the
    other each epoch, as loaders of their own would be.
  shuffle: Whether each epoch draws a new order.
  full_batch: Whether an epoch is one batch of every row, served in their own
    order (the order is still drawn).
  rng_key: The 624 words of the fit's MT19937 state (RandomState.get_state).
  rng_position: That state's position.
  tol: Improvement below which an epoch counts as not improving.
  n_iter_no_change: Epochs without improvement tolerated.
  max_iter: The epoch at which the fit ends, at least 1.
  schedule: "constant", "invscaling" or "adaptive": how the step changes.
  learning_rate_init: The first step size (for "invscaling").
  power_t: The exponent of "invscaling".
  n_iter: Epochs run so far, at least 0 and below max_iter.
  t: Rows trained on so far.
  best_loss: The lowest epoch loss so far.
  no_improvement_count: Epochs in a row without improvement so far.

Notes:
  Each epoch is booked as the estimators book one in Python, in the same double
  arithmetic, so the fit ends bit for bit the same.
)")
        .def(
            "run",
            [](StochasticEpochs& self) {
                // No references are gathered here, unlike in the static methods below: the Python
                // call itself holds `self` until it returns, and `self` keeps its loader alive.
                py::gil_scoped_release release;
                self.run();
            },
            R"(
Run epochs until a stopping rule ends the fit.

Notes:
  Runs natively with the GIL released. An interrupted run keeps the epochs it
  completed (Ctrl-C raises KeyboardInterrupt).
)")
        .def_static(
            "run_side_by_side",
            [](const std::vector<StochasticEpochs*>& members) {
                // The members' own Python objects, held for the run: another thread
                // may empty the list it was given meanwhile.
                std::vector<py::object> keep;
                // The converted vector holds bare pointers that own nothing. An entry of None
                // arrives as a null pointer and has no object to hold; it is still passed on in
                // `members`.
                for (StochasticEpochs* member : members) {
                    if (member != nullptr) {
                        // For a pointer that already belongs to a Python object, pybind11 finds
                        // that object and returns a new reference to it, so this raises its count
                        // rather than making a second wrapper. The reference policy makes sure
                        // that ownership of the C++ object is not taken.
                        keep.push_back(py::cast(member, py::return_value_policy::reference));
                    }
                }
                // Must stay below `keep`. Locals are destroyed in reverse order, so the lock is
                // retaken first and the references are dropped under it, also when the run throws.
                py::gil_scoped_release release;
                StochasticEpochs::run_side_by_side(members);
            },
            py::arg("members"), R"(
Run many fits' epochs to their ends, side by side.

Args:
  members: StochasticEpochs objects, none sharing a graph, a loader or a model.

Notes:
  Runs natively with the GIL released; the members are shared out to the
  allowed threads (see tarvok.set_num_threads), each on one thread, and each runs
  exactly as its own run would. A member that fails keeps its failure (see
  raise_failure) and the others go on; Ctrl-C stops every member at the end of
  its epoch and raises KeyboardInterrupt.
)")
        .def_static(
            "run_in_lockstep",
            [](const std::vector<std::vector<StochasticEpochs*>>& groups, int epochs) {
                // Flat although the groups are nested: it serves only to hold references, and
                // `groups` itself carries the structure to the engine. As in run_side_by_side, it
                // has to be filled before the lock is released and outlive the release.
                std::vector<py::object> keep;
                for (const auto& group : groups) {
                    for (StochasticEpochs* member : group) {
                        if (member != nullptr) {
                            keep.push_back(py::cast(member, py::return_value_policy::reference));
                        }
                    }
                }
                py::gil_scoped_release release;
                StochasticEpochs::run_in_lockstep(groups, epochs);
            },
            py::arg("groups"), py::arg("epochs") = 0, R"(
Run groups of fits in lockstep: each group's members share their batches.

Args:
  groups: Lists of StochasticEpochs objects. The members of one group read the
    same rows in the same order: one loader, one order, one generator state, the
    same parts, shuffle and full_batch. No two members share a graph or a model,
    and no two groups share a loader.
  epochs: The most epochs each group runs in this call; 0 runs every group to
    its end.

Notes:
  Runs natively with the GIL released; the groups are shared out to the allowed
  threads (see tarvok.set_num_threads), each on one thread. A group draws each
  epoch's order once and selects each part's rows from its loader once; small
  members then train each batch in turn (the batch copied from the loader
  once), larger ones each part in turn, and each member runs exactly as its own
  run would.
  A member that stops leaves the group at the end of its epoch; one that fails
  keeps its failure (see raise_failure) and leaves at once, and the others go
  on. Members that have left stay out of later calls, so a group can be run a
  few epochs at a time as it is. Ctrl-C stops the group on the calling thread
  at its next batch and the others at the end of their epoch, and raises
  KeyboardInterrupt.
)")
        .def(
            "raise_failure",
            [](const StochasticEpochs& self) {
                // Does nothing when no failure is stored. Rethrowing does not clear the stored
                // exception, so a second call raises it again.
                if (self.failure()) std::rethrow_exception(self.failure());
            },
            R"(
Raise the failure this member met in run_side_by_side or run_in_lockstep, if any.
)")
        .def_property_readonly("running", &StochasticEpochs::running,
                               "Whether no stopping rule has ended the fit yet.")
        .def_property_readonly(
            "stopped", [](const StochasticEpochs& self) { return core::stop_name(self.stop()); },
            R"(
Why the fit ended: "no_improvement", "max_iter", or "" while running.
)")
        .def_property_readonly(
            "losses", [](const StochasticEpochs& self) { return self.losses(); },
            "The loss of every epoch run here, in order.")
        .def_property_readonly(
            "n_iter", [](const StochasticEpochs& self) { return self.counters().n_iter; },
            "Epochs run so far, those before this object included.")
        .def_property_readonly(
            "t", [](const StochasticEpochs& self) { return self.counters().t; },
            "Rows trained on so far.")
        .def_property_readonly(
            "best_loss", [](const StochasticEpochs& self) { return self.counters().best; },
            "The lowest epoch loss so far.")
        .def_property_readonly(
            "no_improvement_count",
            [](const StochasticEpochs& self) { return self.counters().no_improvement_count; },
            "Epochs in a row without improvement.")
        .def_property_readonly(
            "rng_key",
            [](const StochasticEpochs& self) {
                // One local copy supplies both the length and the data. Without a base object the
                // array constructor copies the words, so the result may outlive `rng`, and writing
                // to it in Python does not change the fit's generator. The key and the position
                // are separate reads: take both with no run in between, or they may describe
                // different states.
                const NumPyRandomState rng = self.rng();
                return KeyArray(static_cast<py::ssize_t>(rng.key().size()), rng.key().data());
            },
            "The 624 words of the generator's state now.")
        .def_property_readonly(
            "rng_position", [](const StochasticEpochs& self) { return self.rng().position(); },
            "The generator state's position now.")
        .def_property_readonly(
            "order",
            [](const StochasticEpochs& self) {
                const std::vector<std::int64_t> order = self.order();
                // Copies as well, so every read of the property gives a fresh int64 array. To
                // continue a shuffled fit elsewhere, pass it on together with the generator state
                // read at the same point, since the next epoch's order depends on both.
                return RowArray(static_cast<py::ssize_t>(order.size()), order.data());
            },
            "The rows' order the last epoch drew; the next epoch shuffles it again.");
}

}  // namespace zorvane::bindings
