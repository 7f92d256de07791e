// The training runtimes: JITGraph, the traced mini-batch loop (trace_batch,
// fast_loop, evaluate and fast_fit), FullBatchObjective, the loss and flat
// gradient over a whole data set that the estimators' L-BFGS solver minimises,
// and EpochBook, the end-of-epoch rules of the estimators' stochastic fits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include "bindings/arguments.h"
#include "bindings/native_references.h"
#include "bindings/object_checks.h"
#include "bindings/registration.h"
#include "bindings/replay_support.h"
#include "bindings/trace_warnings.h"
#include "core/optimizers/learning_rate_schedule.h"
#include "core/training/epoch_book.h"
#include "core/training/full_batch_objective.h"
#include "core/training/jit_graph.h"

namespace zorvane::bindings {

// The learning-rate schedules are registered after JITGraph (they came later), so
// a signature written while JITGraph is registered cannot look their type up and
// would show its C++ name. The schedule property takes and gives this object
// instead, which its signature names as the schedule's Python type, and casts
// it when called.
class OptionalSchedule : public pybind11::object {
public:
    // The base class macro below uses this as the type check when an argument is loaded. Accepting
    // everything means a wrong value gets as far as set_schedule, which refuses it with a message
    // naming the schedule types, where pybind11 would give its generic signature mismatch.
    static bool any(PyObject*) { return true; }
    PYBIND11_OBJECT_DEFAULT(OptionalSchedule, object, any)
};

}  // namespace zorvane::bindings

namespace pybind11::detail {

// Supplies the text pybind11 puts in signatures for this wrapper. The specialization has to come
// before the property definitions in register_training, because their signatures instantiate it.
template <>
struct handle_type_name<zorvane::bindings::OptionalSchedule> {
    static constexpr auto name = const_name("tarvok_core.LearningRateSchedule | None");
};

}  // namespace pybind11::detail

namespace zorvane::bindings {

namespace py = pybind11;
using core::DataLoader;
using core::EpochBook;
using core::EpochOutcome;
using core::JITGraph;

namespace {

using FlatArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Loaders are taken by pointer so that None is refused with a message that says
// what is wrong; it stays a RuntimeError, the type a None loader has always raised.
DataLoader& require_loader(DataLoader* loader, const char* call, const char* name = "dataloader") {
    return require_arg<std::runtime_error>(loader, call, name, "a DataLoader");
}

// The Python model a graph keeps: its own reference and the one its optimizer holds
// (when the graph alone holds the optimizer) are both the graph's.
struct GraphModel {
    // Reports the Python model to the garbage collector when the graph's own references are the
    // last native ones. Reporting a model that other native code still shares would let the
    // collector take it for garbage while in use; not reporting it merely keeps the model alive
    // longer.
    int operator()(JITGraph& graph, visitproc visit, void* arg) const {
        const std::shared_ptr<core::Layer>& model = graph.model();
        // The deleter of the shared pointer carries the Python object behind the model. A pointer
        // made with another deleter has no Python object to visit, so the result is null and the
        // traversal ends with success.
        auto* support = std::get_deleter<PythonLifeSupport>(model);
        if (support == nullptr) return 0;
        long owners = model.use_count();
        const std::shared_ptr<core::Optimizer>& optimizer = graph.optimizer();
        const std::shared_ptr<const void>& bound = optimizer->parameters_owner();
        // Two negated owner_before tests mean that both pointers share one control block.
        // Comparing ownership works although bound is a pointer to void, and holds even if the
        // stored addresses differ. The optimizer's reference counts as the graph's while nobody
        // else holds the optimizer; with a second holder, the model is reachable from outside the
        // graph.
        if (optimizer.use_count() == 1 && bound && !bound.owner_before(model) &&
            !model.owner_before(bound)) {
            --owners;
        }
        // With the graph and its private optimizer as the holders, use_count is 2, the step above
        // makes it 1, and the model is visited. If Python also holds the optimizer, the count
        // stays 2 and the visit is skipped. Py_VISIT relies on the parameters being named visit
        // and arg, and returns from this function itself when the visitor gives a nonzero result.
        if (owners == 1) Py_VISIT(support->self);
        return 0;
    }
    // Deliberately empty: this overload drops no reference, so the graph's model and optimizer
    // pointers stay set after it runs.
    void operator()(JITGraph&) const {}
};

// fast_fit's progress goes through sys.stdout, which notebooks capture and show,
// rather than the process's standard output, which they do not. Called with the
// interpreter lock released, once per printed epoch.
void write_to_python_stdout(const std::string& line) {
    // Has to come before the first Python call below, and stays in force until the function
    // returns, so the temporary Python objects are also released under the lock.
    py::gil_scoped_acquire gil;
    PyObject* out = PySys_GetObject("stdout");  // borrowed; None or missing without a console
    // Without a usable stream the line is dropped and training goes on; progress output is not a
    // reason to fail a fit.
    if (out == nullptr || out == Py_None) return;
    const py::handle stream(out);
    // The sink receives a line without its ending, so the newline is added here. An exception
    // raised by the stream's write leaves this function as a C++ exception, into the training code
    // that called it.
    stream.attr("write")(line + "\n");
    // Flushing makes a line show while the fit is still running. Replacement streams may offer
    // write alone, hence the test for the method first.
    if (py::hasattr(stream, "flush")) stream.attr("flush")();
}

using HistoryDict = py::typing::Optional<py::typing::Dict<py::str, py::object>>;

// Builds a new dict from the native history at each read, so a caller that changes the dict does
// not alter what the graph recorded.
HistoryDict history_of(const JITGraph& self) {
    const std::optional<core::FitHistory> history = self.history();
    if (!history) return HistoryDict(py::none());
    py::dict result;
    result["train_loss"] = py::cast(history->train_loss);
    // The validated flag decides between a list and None, so a run with a validation loader that
    // completed no epoch can still be told from a run without one.
    result["val_loss"] = history->validated ? py::cast(history->val_loss) : py::none();
    // Epochs are numbered from 0 here, so 0 is a real best epoch and a negative number stands for
    // none. The explicit py::object gives the two branches of the conditional a common type.
    result["best_epoch"] =
        history->best_epoch >= 0 ? py::object(py::int_(history->best_epoch)) : py::none();
    result["learning_rate"] = py::cast(history->learning_rate);
    return HistoryDict(result);
}

// The cast looks the schedule's Python type up when the property is read, by which time it is
// registered, and turns a null pointer into None. Release and steal hand over the single reference
// the cast made, leaving the count balanced.
OptionalSchedule schedule_of(const JITGraph& self) {
    return py::reinterpret_steal<OptionalSchedule>(py::cast(self.schedule()).release());
}

// Converts the Python value before touching the graph, so a value of the wrong type raises and
// leaves the schedule in force as it was.
void set_schedule(JITGraph& self, const OptionalSchedule& value) {
    std::shared_ptr<core::LearningRateSchedule> schedule;
    // For None the pointer stays null and is passed on as such, which is how a schedule is
    // removed.
    if (!value.is_none()) {
        require_initialised(value);
        try {
            schedule = value.cast<std::shared_ptr<core::LearningRateSchedule>>();
        } catch (const py::cast_error&) {
            // The cast's own failure says nothing a Python user could act on, so it is replaced by
            // a TypeError with the type's name: assigning 0.1 gives a message ending in "not
            // float."
            throw py::type_error(
                "JITGraph.schedule must be a LearningRateSchedule (ConstantSchedule, "
                "StepSchedule, CosineSchedule or OneCycleSchedule) or None, not " +
                std::string(py::str(py::type::handle_of(value).attr("__name__"))) + ".");
        }
    }
    self.set_schedule(std::move(schedule));
}

// Shared by the binding's default argument and the text of the error messages, so the two cannot
// drift apart.
constexpr float kDefaultTol = 0.0001f;

// The shortest decimal that reads back as the same float32: 0.0001 for the default
// tol, which Python, widening it to a double, shows as 9.999999747378752e-05.
std::string float_text(float value) {
    // Room to spare: a float32 at nine significant digits takes about 15 characters with sign,
    // point and exponent, as in -1.17549435e-38.
    char text[32];
    // Nine significant digits are enough to tell any two float32 values apart, so a finite value
    // is matched by the last round at the latest. For 0.25, one digit gives 0.2, which reads back
    // as another float, and two digits give 0.25, which ends the loop. A NaN equals nothing, so it
    // runs through all nine rounds and leaves its last text.
    for (int digits = 1; digits <= 9; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
        if (std::strtof(text, nullptr) == value) break;
    }
    return text;
}

// fast_fit's epochs has no default but follows val_dataloader, which has one, so
// fast_fit(train, 10) gives 10 as the validation loader and no epochs. The binding
// layer would refuse that with every signature of the method; say what to write.
void refuse_missing_epochs(const py::args& args, const py::kwargs& kwargs) {
    // Both refusals below end with this list of arguments. The default tol is formatted from the
    // constant so that it reads 0.0001.
    const std::string arguments =
        " Its arguments are fast_fit(dataloader, val_dataloader=None, epochs, tol=" +
        float_text(kDefaultTol) + ", n_iter_no_change=10, verbose=True).";
    // The bound instance is passed separately, so args[0] is the training loader and args[1] the
    // validation loader. Only the positional form is examined; a wrong val_dataloader given by
    // keyword is left to the method's own argument conversion.
    if (args.size() >= 2 && !args[1].is_none() && !py::isinstance<DataLoader>(args[1])) {
        const py::handle given = args[1];
        // PyIndex_Check also accepts integers that are not Python ints, such as NumPy's. Booleans
        // pass it too, since bool derives from int, so they are ruled out: True is reported as "a
        // bool" and not offered as a number of epochs.
        const bool count = PyIndex_Check(given.ptr()) != 0 && !PyBool_Check(given.ptr());
        const std::string got =
            count ? std::string(py::str(given))
                  : "a " + std::string(py::str(py::type::handle_of(given).attr("__name__")));
        std::string message = "JITGraph.fast_fit got " + got +
                              " as val_dataloader, its second positional argument (a "
                              "DataLoader or None)";
        // For fast_fit(train, 10) the advice repeats the caller's number as fast_fit(dataloader,
        // epochs=10). For a value such as a string there is no number to suggest, and the sentence
        // just ends.
        message +=
            count ? ": pass the number of epochs by keyword, fast_fit(dataloader, epochs=" + got +
                        ")."
                  : ".";
        throw py::type_error(message + arguments);
    }
    // Epochs is the third positional argument, so fewer than three positionals and no keyword
    // means it is absent. This test comes second because fast_fit(train, 10) fails it as well, and
    // the message above explains that call better.
    if (args.size() < 3 && !kwargs.contains("epochs")) {
        throw py::type_error(
            "JITGraph.fast_fit needs epochs, which has no default: pass it by keyword, "
            "fast_fit(dataloader, epochs=10)." +
            arguments);
    }
}

constexpr const char* kFastFitDoc = R"(
Train for multiple epochs with optional validation and early stopping.

Args:
  dataloader: Training batch source.
  val_dataloader: Optional validation batch source.
  epochs: Number of epochs to run.
  tol: Minimum improvement required to reset the early-stopping window.
  n_iter_no_change: Number of epochs without improvement before stop.
  verbose: Whether to print progress updates.

Notes:
  The traced training loop and validation pass execute natively in C++ with
  the GIL released.
)";

// Registers fast_fit in two layers: a typed method that does the work, and a catch-all in front
// that checks the raw arguments and forwards them. Defining the typed method straight on the class
// would let pybind11 reject a call without epochs before any code here could look at it.
template <class Class>
void def_fast_fit(Class& graph) {
    // The method itself, with its signature and docstring.
    py::cpp_function fit(
        [](JITGraph& self, DataLoader* dataloader, DataLoader* val_dataloader, int epochs,
           float tol, int n_iter_no_change, bool verbose) {
            // A null val_dataloader is passed on unchecked, since None is a legal value for it,
            // while the training loader is required. The call guard has already released the
            // interpreter lock here, so this body must not use Python objects.
            self.fast_fit(require_loader(dataloader, "JITGraph.fast_fit"), val_dataloader, epochs,
                          tol, n_iter_no_change, verbose);
        },
        py::name("fast_fit"), py::is_method(graph), py::arg("dataloader"),
        py::arg("val_dataloader") = py::none(), py::arg("epochs"), py::arg("tol") = kDefaultTol,
        py::arg("n_iter_no_change") = 10, py::arg("verbose") = true, kFastFitDoc,
        py::call_guard<py::gil_scoped_release>());
    // Bound in front of it, showing the same docstring (its own signature line
    // included), so that a call missing epochs is told what to write before the
    // method refuses it.
    const std::string doc = py::str(fit.attr("__doc__"));
    // The options object changes pybind11's docstring settings until it goes out of scope. It must
    // be created after fit, whose docstring needs the generated signature; from here on it keeps
    // the catch-all's own *args and **kwargs signature from being put above that text.
    py::options docstring_only;
    docstring_only.disable_function_signatures();
    // The lambda owns a reference to the typed method, which is not an attribute of the class and
    // would otherwise be destroyed when this function returns. Because that method is called
    // unbound, self is handed over explicitly as its first argument.
    graph.def(
        "fast_fit",
        [method = py::object(fit)](py::handle self, const py::args& args,
                                   const py::kwargs& kwargs) {
            refuse_missing_epochs(args, kwargs);
            method(self, *args, **kwargs);
        },
        doc.c_str());
}

}  // namespace

// Binds JITGraph. The class object is kept in a variable because def_fast_fit needs it by name,
// which splits the chain of definitions in two.
void register_training(py::module_& m) {
    py::class_<JITGraph, std::shared_ptr<JITGraph>> graph(
        m, "JITGraph", collectable<JITGraph, Holder::shared, GraphModel>(), R"(
JIT training loop that traces one batch and replays it efficiently.
)");
    graph
        .def(py::init([](Shared<core::Layer> model, Shared<core::Optimizer> optimizer,
                         Shared<core::Loss> loss_fn, Shared<core::Regularizer> regularizer) {
                 // The three required parts are checked before anything is moved out of the
                 // arguments. The regularizer has no check because leaving it out is allowed, and
                 // it then arrives as null.
                 require_arg(model.ptr, "JITGraph", "model", "a Layer");
                 require_arg(optimizer.ptr, "JITGraph", "optimizer", "an Optimizer");
                 require_arg(loss_fn.ptr, "JITGraph", "loss_fn", "a Loss");
                 auto graph =
                     std::make_shared<JITGraph>(std::move(model.ptr), std::move(optimizer.ptr),
                                                std::move(loss_fn.ptr), std::move(regularizer.ptr));
                 // Both hooks are installed before the graph is handed to Python, so no method can
                 // run without them. They take the interpreter lock themselves, as the loop
                 // methods call into the engine with it released.
                 graph->set_visibility_probe(python_visibility_probe());
                 graph->set_progress_sink(write_to_python_stdout);
                 return graph;
             }),
             py::arg("model"), py::arg("optimizer"), py::arg("loss_fn"),
             py::arg("regularizer") = py::none(), R"(
Create a compiled training graph.

Args:
  model: Differentiable network to optimize.
  optimizer: Update rule applied after each batch.
  loss_fn: Loss function used for supervision.
  regularizer: Optional regularization term.
)")
        // The warnings a trace may give are described in docs/guide.md (Tracing and
        // replay), as fast_fit's progress lines and history are (fast_fit).
        .def(
            "trace_batch",
            [](JITGraph& self, DataLoader* dataloader) {
                // The number of traces is noted before the call and compared afterwards, so the
                // findings are reported when this call made a new trace and are not repeated when
                // it did not.
                const auto traces = self.traces();
                const float loss =
                    self.trace_batch(require_loader(dataloader, "JITGraph.trace_batch"));
                if (self.traces() != traces) {
                    // Needs the interpreter lock, which this binding keeps, unlike fast_loop and
                    // evaluate. It runs after the update: when a warnings filter turns the warning
                    // into an error, the caller gets the exception in place of the loss, though
                    // the step has been taken.
                    warn_about_trace(self.trace_findings(), *self.model(), "JITGraph.trace_batch",
                                     TraceWarnings::all);
                }
                return loss;
            },
            py::arg("dataloader"), R"(
Trace one batch, record the tape, and perform the first update.

Args:
  dataloader: Batch source used for tracing.

Returns:
  Loss value for the traced batch.
)")
        .def(
            "fast_loop",
            [](JITGraph& self, DataLoader* dataloader) {
                // The call guard covers just this body: arguments are converted before the lock is
                // released, and the result becomes a Python tuple after it is taken back.
                return self.fast_loop(require_loader(dataloader, "JITGraph.fast_loop"));
            },
            py::arg("dataloader"), R"(
Replay the traced graph for the remaining batches in an epoch.

Args:
  dataloader: Batch source to consume.

Returns:
  Tuple of total loss and number of processed batches.
)",
            py::call_guard<py::gil_scoped_release>())
        .def(
            "evaluate",
            [](JITGraph& self, DataLoader* dataloader) {
                return self.evaluate(require_loader(dataloader, "JITGraph.evaluate"));
            },
            py::arg("dataloader"), R"(
Evaluate the traced graph without parameter updates.

Args:
  dataloader: Batch source to consume.

Returns:
  Average loss over the available batches.
)",
            py::call_guard<py::gil_scoped_release>());
    // Binds fast_fit separately, since it needs a wrapper as well as the method.
    def_fast_fit(graph);
    graph
        .def(
            "describe", [](JITGraph& self) { return describe_replay(self.inspect_replay()); },
            R"(
Describe how the traced graph replays.

Returns:
  A dict: "path" is "fused" when the trace runs as a program of fused dense
  steps and "ops" when its recorded ops are replayed one by one; "reason" says
  why not fused (None when fused); "steps" is the number of fused steps;
  "steps_by_ops" lists the steps that run their own ops because Python still
  holds one of their inner tensors.
)")
        .def_property_readonly("history", &history_of, R"(
What the last fast_fit measured, or None before the first.

A dict: "train_loss" lists the mean training batch loss of each epoch run,
"val_loss" the validation loss of each epoch (None without a validation
loader), "best_epoch" is the epoch whose weights fast_fit put back (None when
it put back none: no epoch improved, or the run was interrupted), and
"learning_rate" lists the rate in force at the end of each epoch (the one the
next step would take, as learning_rate reads it then). An interrupted run
keeps the epochs it completed.
)")
        .def_property("schedule", &schedule_of, &set_schedule, R"(
Learning-rate schedule of the graph's optimizer steps, or None (the default).

Every step of trace_batch, fast_loop and fast_fit takes the schedule's rate at
step_count, worked out natively from the optimizer's learning_rate, which keeps
the value it was given: the schedule's base rate. Setting the property, to None
too, starts step_count again from 0; it cannot be set while the graph runs.
)")
        .def_property(
            "step_count", &JITGraph::step_count,
            [](JITGraph& self, std::int64_t steps) { self.set_step_count(steps); }, R"(
Optimizer steps this graph has taken since it was made or its schedule was set.

trace_batch's update counts; a step that raised does not. It may be set (an
integer of at least 0) to go on with a schedule where an earlier run stopped.
)")
        .def_property_readonly("learning_rate", &JITGraph::learning_rate, R"(
Step size the next optimizer step will take.

The schedule's rate at step_count, or the optimizer's learning_rate when the
graph has no schedule.
)");
}

// Binds the objective that a solver drives through flat float64 vectors: get_parameters gives the
// starting point, and loss_and_gradient takes a trial point of the same length and order.
void register_full_batch_objective(py::module_& m) {
    using core::FullBatchObjective;
    // A model that keeps its own objective is a cycle through the objective's native
    // reference to it.
    py::class_<FullBatchObjective, std::shared_ptr<FullBatchObjective>>(
        m, "FullBatchObjective",
        collectable<FullBatchObjective, Holder::shared, SoleModel<&FullBatchObjective::model>>(),
        R"(
Loss and flat gradient over a whole data set, for quasi-Newton solvers.
)")
        .def(py::init([](std::shared_ptr<core::Layer> model, std::shared_ptr<core::Loss> loss_fn,
                         const Matrix& X, const Matrix& y,
                         std::shared_ptr<core::Regularizer> regularizer,
                         std::optional<Matrix> sample_weight) {
                 require_arg(model, "FullBatchObjective", "model", "a Layer");
                 require_arg(loss_fn, "FullBatchObjective", "loss_fn", "a Loss");
                 // The native constructor takes the regularizer before X and y, whereas the Python
                 // signature puts it after them, so the order here differs from the lambda's
                 // parameters.
                 auto objective = std::make_shared<FullBatchObjective>(
                     std::move(model), std::move(loss_fn), std::move(regularizer), X, y,
                     std::move(sample_weight));
                 objective->set_visibility_probe(python_visibility_probe());
                 return objective;
             }),
             py::arg("model"), py::arg("loss_fn"), py::arg("X"), py::arg("y"),
             py::arg("regularizer") = py::none(), py::arg("sample_weight") = py::none(), R"(
Trace the model once on all rows.

Args:
  model: Differentiable network whose parameters are optimized.
  loss_fn: Loss function used for supervision.
  X: Feature matrix with samples in rows.
  y: Target matrix with matching row count.
  regularizer: Optional regularization term, given the whole data set as its batch.
  sample_weight: Optional per-row weights for the loss (a weighted mean).
)")
        .def_property_readonly("size", &FullBatchObjective::size, R"(
Number of values in the flat parameter vector.
)")
        .def(
            "get_parameters",
            [](const FullBatchObjective& self) {
                // The array is allocated at exactly size() values because the native call writes
                // through a bare pointer that carries no length.
                FlatArray out(static_cast<py::ssize_t>(self.size()));
                self.get_parameters(out.mutable_data());
                return out;
            },
            R"(
Return the model's parameters as one flat float64 vector.

Returns:
  The parameters in the model's order, each flattened in row-major order; a
  tensor the model lists twice (a layer it uses twice) is one variable, at its
  first place.
)")
        .def(
            "loss_and_gradient",
            [](FullBatchObjective& self, const FlatArray& flat) {
                // The native code reads size() doubles from a bare pointer, so the length must
                // match exactly. The dimension test comes first because shape(0) does not exist
                // for a zero-dimensional array. With size 3, a vector of 3 passes, while a 3 by 1
                // array is refused. FlatArray has already converted other number types and layouts
                // to contiguous float64.
                if (flat.ndim() != 1 || flat.shape(0) != self.size()) {
                    throw std::runtime_error(
                        "FullBatchObjective.loss_and_gradient: params must "
                        "be a flat vector of " +
                        std::to_string(self.size()) + " values.");
                }
                // A new array for each call, so a solver can keep earlier gradients for its
                // curvature estimate without having them overwritten.
                FlatArray gradient(static_cast<py::ssize_t>(self.size()));
                // Both pointers are fetched while the interpreter lock is held, since the array
                // objects belong to Python. The arrays outlive the released section below, which
                // keeps the pointers valid.
                const double* in = flat.data();
                double* out = gradient.mutable_data();
                double loss = 0.0;
                {
                    // The inner block ends the release before the result tuple is built, which
                    // needs the lock again.
                    py::gil_scoped_release release;
                    loss = self.loss_and_gradient(in, out);
                }
                return py::make_tuple(loss, gradient);
            },
            py::arg("params"), R"(
Set the parameters from a flat vector and evaluate the loss and its gradient.

Args:
  params: Flat parameter vector in the order of get_parameters.

Returns:
  Tuple of the loss (with penalty) and the flat float64 gradient.
)")
        .def(
            "describe",
            [](FullBatchObjective& self) { return describe_replay(&self.inspect_replay()); },
            R"(
Describe how the traced forward pass replays.

Returns:
  The same dict as JITGraph.describe: "path" ("fused" or "ops"), "reason",
  "steps" and "steps_by_ops".
)");
}

namespace {

// Turns the Python strings into the engine's enumerations. An unknown name throws
// std::invalid_argument, which pybind11 raises as a ValueError, and no EpochBook is created.
core::EpochRules epoch_rules(double tol, std::int64_t n_iter_no_change, std::int64_t max_iter,
                             const std::string& schedule, double learning_rate_init, double power_t,
                             const std::string& watch) {
    const auto step_schedule = core::step_schedule_named(schedule);
    if (!step_schedule) {
        throw std::invalid_argument(
            "EpochBook: schedule must be 'constant', 'invscaling' or 'adaptive', got '" + schedule +
            "'.");
    }
    const auto watched = core::watched_named(watch);
    if (!watched) {
        throw std::invalid_argument(
            "EpochBook: watch must be 'training_loss' or 'validation_score', got '" + watch + "'.");
    }
    // The values fill the fields by position, so they must follow the order in which EpochRules
    // declares them. Several neighbours have the same type, learning_rate_init and power_t for
    // instance, and swapping those would still compile.
    return {tol, n_iter_no_change, max_iter, *step_schedule, learning_rate_init, power_t, *watched};
}

}  // namespace

// Binds EpochBook and, nested in it, the outcome type its judge and book methods return.
void register_epoch_book(py::module_& m) {
    py::class_<EpochBook> book(m, "EpochBook", R"(
The end-of-epoch rules of an estimator's stochastic fit, with its counters.
)");
    // Scoped to the book class, which makes its Python name EpochBook.Outcome. It is registered
    // before judge and book are defined so that their signatures can show that name. It has no
    // constructor, so Python gets outcomes from those two methods and can read but not set their
    // fields.
    py::class_<EpochOutcome>(book, "Outcome", R"(
What booking one epoch decided.
)")
        .def_readonly("loss", &EpochOutcome::loss, "The epoch's loss.")
        .def_readonly("improved", &EpochOutcome::improved, R"(
Whether the watched value beat the best by more than tol, which starts the
count of epochs without improvement over.
)")
        .def_readonly("new_best", &EpochOutcome::new_best,
                      "Whether the watched value is the best so far.")
        .def_property_readonly(
            "patience", [](const EpochOutcome& self) { return core::patience_name(self.patience); },
            R"(
What the no-improvement rule did: "" while the epochs without improvement are
within n_iter_no_change, else "stop", "step_too_small" (the adaptive step is at
its floor of 1e-6, so the fit stops) or "step_divided" (the adaptive step was
divided by 5 and the count starts over).
)")
        .def_readonly("learning_rate", &EpochOutcome::learning_rate, R"(
The step for the next epoch, as the optimizer holds it.
)")
        .def_property_readonly(
            "stopped", [](const EpochOutcome& self) { return core::stop_name(self.stop); }, R"(
Why the fit ends here: "no_improvement", "max_iter", or "" to go on.
)");
    // Everything after rows is keyword-only, because a long run of plain numbers would be easy to
    // pass in the wrong order.
    book.def(py::init([](std::int64_t rows, double tol, std::int64_t n_iter_no_change,
                         std::int64_t max_iter, const std::string& schedule,
                         double learning_rate_init, double power_t, const std::string& watch,
                         std::int64_t n_iter, std::int64_t t, double best,
                         std::int64_t no_improvement_count) {
                 // The second braces fill the starting counters by position: epochs run, rows
                 // trained on, best value, then epochs without improvement. Passing them in lets a
                 // fit that is already under way be continued, and the two leading integers have
                 // the same type, so a swap would go unnoticed by the compiler.
                 return EpochBook(rows,
                                  epoch_rules(tol, n_iter_no_change, max_iter, schedule,
                                              learning_rate_init, power_t, watch),
                                  {n_iter, t, best, no_improvement_count});
             }),
             py::arg("rows"), py::kw_only(), py::arg("tol"), py::arg("n_iter_no_change"),
             py::arg("max_iter"), py::arg("schedule"), py::arg("learning_rate_init"),
             py::arg("power_t"), py::arg("watch"), py::arg("n_iter"), py::arg("t"), py::arg("best"),
             py::arg("no_improvement_count"), R"(
Start booking a stochastic fit's epochs from where the fit stands.

Args:
  rows: The rows an epoch trains on, at least 1.
  tol: Improvement below which an epoch counts as not improving.
  n_iter_no_change: Epochs without improvement tolerated.
  max_iter: The epoch at which the fit ends.
  schedule: "constant", "invscaling" or "adaptive": how the step changes.
  learning_rate_init: The first step size (for "invscaling").
  power_t: The exponent of "invscaling".
  watch: "training_loss" (lower is better) or "validation_score" (higher is
    better): what an epoch is judged by.
  n_iter: Epochs run so far.
  t: Rows trained on so far.
  best: The best watched value so far.
  no_improvement_count: Epochs in a row without improvement so far.

Notes:
  The native epochs (StochasticEpochs) book through the same rules, in the same
  double arithmetic, so a fit booked here ends bit for bit as one run natively.
)")
        .def("count", &EpochBook::count, py::arg("accumulated_loss"), R"(
Count an epoch: its number, the rows trained on and its loss.

Args:
  accumulated_loss: The sum over the epoch's batches of loss x rows.

Returns:
  The epoch's loss: accumulated_loss over the rows.

Notes:
  Raises RuntimeError while the last epoch counted waits for judge.
)")
        .def("judge", &EpochBook::judge, py::arg("value"), py::arg("learning_rate"), R"(
Judge the epoch just counted: the stopping rules and the step schedule.

Args:
  value: What the epoch is judged by: its loss, or its validation score.
  learning_rate: The optimizer's step now.

Returns:
  An EpochBook.Outcome.

Notes:
  Raises RuntimeError when no epoch waits for a judgement (see count).
)")
        .def("book", &EpochBook::book, py::arg("accumulated_loss"), py::arg("learning_rate"), R"(
Count an epoch and judge it by its loss, as the native epochs do.

Args:
  accumulated_loss: The sum over the epoch's batches of loss x rows.
  learning_rate: The optimizer's step now.

Returns:
  An EpochBook.Outcome.
)")
        .def_property_readonly("rows", &EpochBook::rows, "The rows an epoch trains on.")
        .def_property_readonly(
            "n_iter", [](const EpochBook& self) { return self.counters().n_iter; },
            "Epochs counted so far, those before this object included.")
        .def_property_readonly(
            "t", [](const EpochBook& self) { return self.counters().t; }, "Rows trained on so far.")
        .def_property_readonly(
            "best", [](const EpochBook& self) { return self.counters().best; },
            "The best watched value so far.")
        .def_property_readonly(
            "no_improvement_count",
            [](const EpochBook& self) { return self.counters().no_improvement_count; },
            "Epochs in a row without improvement.")
        .def_property_readonly(
            "losses", [](const EpochBook& self) { return self.losses(); },
            "The loss of every epoch counted here, in order.");
}

}  // namespace zorvane::bindings
