// The compiled inference path: InferenceGraph with predict, trace and describe.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>

#include <pybind11/typing.h>

#include <vector>

#include "bindings/arguments.h"
#include "bindings/matrix_argument.h"
#include "bindings/native_references.h"
#include "bindings/registration.h"
#include "bindings/trace_warnings.h"
#include "core/inference/inference_graph.h"

namespace zorvane::bindings {

namespace py = pybind11;
using core::InferenceGraph;

namespace {

using InputArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Binds compiled inference, in which a model's forward pass is traced and then replayed on new
// rows. Calls that take rows view the input array without copying it, hold the graph's session
// through LockedGraph, and compare the trace count before and after the work, so that a new trace
// can bring warnings. predict prepares the graph with the interpreter lock held and runs it with
// the lock released. describe turns the recorded ops and, if there is one, the lowered program
// into Python dicts and lists; lower traces first and then describes.
Eigen::Map<const Matrix> input_matrix(const InputArray& X, const char* call) {
    if (X.ndim() != 2) {
        // array_t fixes the element type and the layout but not the number of dimensions, so that
        // is tested here. A single sample has to come as shape (1, n).
        throw py::value_error(std::string(call) +
                              ": X must be a two-dimensional array (rows × features), got one "
                              "of shape " +
                              array_shape_text(shape_of(X)) + ": " +
                              reshape_advice(static_cast<std::size_t>(X.ndim())) + ".");
    }
    // This is a view of X's buffer, so X has to outlive it; the bound methods hold X as an
    // argument until they return. The map has no strides, which is why InputArray asks for
    // contiguous c_style data.
    return {X.data(), X.shape(0), X.shape(1)};
}

// A graph held by another thread is waited for with the interpreter lock released:
// that thread may need the interpreter lock for a Python op. Uncontended, the graph
// is taken, and given back, without handing the interpreter lock around.
struct LockedGraph {
    explicit LockedGraph(InferenceGraph& graph) {
        // This attempt does not block, so it can be made with the interpreter lock held.
        session.emplace(graph, std::try_to_lock);
        if (session->owns_graph()) return;
        session.reset();
        // When this scope ends, the thread owns the graph and waits for the interpreter lock. That
        // cannot lock up against another caller of LockedGraph: one that holds the interpreter
        // lock merely tries the graph and, on failure, releases the interpreter lock before it
        // waits.
        py::gil_scoped_release released;
        session.emplace(graph);
    }
    // As a member, the session lasts as long as the LockedGraph, so a caller holds the graph until
    // its local goes out of scope. It is optional because the constructor's body creates it on one
    // of two paths.
    std::optional<InferenceGraph::Session> session;
};

// Warns about what a trace made since `traces` found. Needs the graph's session.
void warn_if_traced(InferenceGraph& self, std::uint64_t traces, const char* call) {
    // A count that has moved, say from 2 to 3, shows that the call traced the model. A call served
    // by the existing trace returns here, so repeated predictions do not repeat the warnings.
    if (self.traces() == traces) return;
    warn_about_trace(self.trace_findings(), *self.model(), call,
                     TraceWarnings::unregistered_layers);
}

py::array_t<float> predict(InferenceGraph& self, const InputArray& X) {
    // The shape is checked before the session is taken, so bad input fails without waiting for a
    // busy graph.
    const Eigen::Map<const Matrix> x = input_matrix(X, "InferenceGraph.predict");
    LockedGraph locked(self);
    // Read once the session is held; read earlier, a trace made by another thread could be taken
    // for one made by this call.
    const auto traces = self.traces();
    // This may run the model's Python forward pass to trace it, so it comes before the interpreter
    // lock is released. It also yields the output width, which the array below needs before run
    // can fill it.
    const Index cols = self.prepare(x);
    warn_if_traced(self, traces, "InferenceGraph.predict");
    py::array_t<float> out({static_cast<py::ssize_t>(x.rows()), static_cast<py::ssize_t>(cols)});
    float* data = out.mutable_data();
    {
        // The session stays held during the run, so another thread cannot retrace the graph under
        // it. The output pointer was taken beforehand, so this block makes no NumPy call.
        py::gil_scoped_release released;
        self.run(x, data);
    }
    return out;
}

// describe returns these strings to Python, so renaming one changes what callers see. The none
// case leaves the switch and gives None, as would an enumerator added without a case.
py::object refusal_name(core::LoweringRefusal refusal) {
    switch (refusal) {
        case core::LoweringRefusal::opaque_op:
            return py::str("opaque_op");
        case core::LoweringRefusal::uncomputed_value:
            return py::str("uncomputed_value");
        case core::LoweringRefusal::shape:
            return py::str("shape");
        case core::LoweringRefusal::not_dense:
            return py::str("not_dense");
        case core::LoweringRefusal::none:
            break;
    }
    return py::none();
}

// What a step run by its op reads besides its input, for the export: its layer's
// parameters by name, copies of its saved state, and a normalisation's epsilon.
void describe_op_run_step(const InferenceGraph& self, const autograd::Op& op, py::dict& step) {
    const autograd::Op::LayerTensors read = op.layer_tensors();
    py::list parameters;
    for (const autograd::Tensor* t : read.parameters) parameters.append(self.tensor_name(t));
    py::list state;
    // State is copied, while parameters are given by name, so the returned arrays do not change
    // when the layer's buffers are updated later.
    for (const autograd::Tensor* t : read.state) state.append(py::cast(Matrix(t->data)));
    step["parameters"] = parameters;
    step["state"] = state;
    const autograd::OpDescription d = op.describe();
    // The op description carries a normalisation's epsilon in alpha, the field that holds the
    // slope for leaky ReLU. Widening to double shows the stored float, so 1e-5f comes out as about
    // 9.99999975e-06.
    if (d.kind == autograd::OpKind::batch_norm || d.kind == autograd::OpKind::layer_norm) {
        step["epsilon"] = static_cast<double>(d.alpha);
    }
}

// The lowered program's steps, each naming its tensors as describe() does.
py::list program_steps(const InferenceGraph& self, const core::DenseProgram& program) {
    // A step refers to its inputs by index into this table, but to its weights, bias and output by
    // tensor, so the lookups below differ.
    const auto& tensor_of = program.tensors();
    py::list steps;
    for (const core::DenseStep& s : program.steps()) {
        py::dict step;
        const core::StepKindRow& row = core::step_kind_row(s.kind);
        step["kind"] = row.name;
        step["onnx_operator"] =
            row.onnx_operator ? py::object(py::str(row.onnx_operator)) : py::none();
        step["input"] = self.tensor_name(tensor_of[s.in]);
        // Index 0 is a valid tensor, so a missing second operand is a negative index; missing
        // weights or bias are null pointers.
        step["other"] =
            s.other >= 0 ? py::object(py::str(self.tensor_name(tensor_of[s.other]))) : py::none();
        step["output"] = self.tensor_name(s.output());
        step["weights"] = s.weights ? py::object(py::str(self.tensor_name(s.weights))) : py::none();
        step["bias"] = s.bias ? py::object(py::str(self.tensor_name(s.bias))) : py::none();
        const kernels::ActivationRow& act = kernels::activation_row(s.act);
        // The activation's row is looked up even for none, but its names are used only when the
        // step activates. alpha, in contrast, is reported whatever the activation.
        const bool activates = s.act != kernels::Activation::none;
        step["activation"] = activates ? py::object(py::str(act.name)) : py::none();
        step["onnx_activation"] = activates ? py::object(py::str(act.onnx_operator)) : py::none();
        step["alpha"] = static_cast<double>(s.alpha);
        step["input_width"] = s.in_width;
        step["output_width"] = s.out_width;
        if (row.run_by_op) describe_op_run_step(self, *program.ops()[s.first_op], step);
        steps.append(step);
    }
    return steps;
}

py::typing::Dict<py::str, py::object> describe(InferenceGraph& self) {
    LockedGraph locked(self);
    // A refused trace counts as recorded but not as traced. It passes this test, so the refusal
    // and its reason can be reported below.
    if (!self.recorded()) {
        throw std::runtime_error(
            "InferenceGraph has not been traced: call predict or trace with an input first.");
    }
    py::list ops;
    for (const auto& op : self.recorded_ops()) {
        const autograd::OpDescription d = op->describe();
        py::dict entry;
        // Opaque ops share one kind, so the op's own name is given to tell them apart.
        entry["kind"] =
            d.kind == autograd::OpKind::opaque ? op->name() : std::string(op_kind_name(d));
        py::list inputs;
        // Absent tensors are skipped, so a place in the list does not tell the role: an op with an
        // input and a parameter but no other lists two names, the parameter second.
        if (d.input != nullptr) inputs.append(self.tensor_name(d.input));
        if (d.other != nullptr) inputs.append(self.tensor_name(d.other));
        if (d.parameter != nullptr) inputs.append(self.tensor_name(d.parameter));
        if (d.kind == autograd::OpKind::activation && d.act == kernels::Activation::leaky_relu) {
            entry["alpha"] = static_cast<double>(d.alpha);
        }
        entry["inputs"] = inputs;
        entry["output"] = d.output != nullptr ? self.tensor_name(d.output) : std::string("other");
        ops.append(entry);
    }
    py::dict result;
    result["ops"] = ops;
    result["output"] = self.tensor_name(self.output_tensor());
    result["input_columns"] = self.input_cols();
    result["output_columns"] = self.output_cols();
    result["compiled"] = self.compiled();
    result["reason"] =
        self.compiled() ? py::object(py::none()) : py::object(py::str(self.why_not_compiled()));
    result["refused"] = self.recorded() && !self.traced();
    result["refusal"] = refusal_name(self.refusal());
    result["steps"] = self.program() ? program_steps(self, *self.program()) : py::list();
    return result;
}

}  // namespace

void register_inference(py::module_& m) {
    // A model that keeps its own inference graph (the estimators' networks do) is a
    // cycle through the graph's native reference to it.
    py::class_<InferenceGraph, std::shared_ptr<InferenceGraph>>(
        m, "InferenceGraph",
        collectable<InferenceGraph, Holder::shared, SoleModel<&InferenceGraph::model>>(), R"(
Compiled inference: traces a model's forward pass once and replays it natively.

Tracing freezes what the forward pass did on the traced rows: the ops it recorded
and the layers they belong to. Python logic in forward, and values computed in
Python outside ops, are not run again; Python-defined ops are (with the GIL taken
for each call). Parameter values are read at every call, so training or
load_weights between calls is seen. A model that registers another layer or
changes a parameter's shape is refused until it is traced again.
)")
        .def(py::init([](std::shared_ptr<core::Layer> model) {
                 // None arrives as a null shared_ptr and is checked here, at construction, not at
                 // the first prediction.
                 require_arg(model, "InferenceGraph", "model", "a Layer");
                 return std::make_shared<InferenceGraph>(std::move(model));
             }),
             py::arg("model"), R"(
Create an inference graph for a model.

Args:
  model: Layer or Module whose forward pass is traced on the first prediction.
)")
        .def("predict", &predict, py::arg("X"), R"(
Predict every row of X with the traced graph.

Args:
  X: Input matrix with samples in rows, converted to float32.

Returns:
  A float32 NumPy ndarray with one row of predictions per input row.

Notes:
  The first call traces the model on X's first rows. Rows are computed in fixed
  blocks, in parallel on large inputs, with the GIL released; each row's result
  depends on that row alone and repeats bit for bit across calls and thread
  counts.
)")
        .def(
            "trace",
            [](InferenceGraph& self, const InputArray& X) {
                const Eigen::Map<const Matrix> x = input_matrix(X, "InferenceGraph.trace");
                LockedGraph locked(self);
                const auto traces = self.traces();
                self.trace(x);
                warn_if_traced(self, traces, "InferenceGraph.trace");
            },
            py::arg("X"), R"(
Trace the model's forward pass again on the first rows of X.

Args:
  X: Input matrix with samples in rows; later inputs need the same columns.
)")
        .def("describe", &describe, R"(
Describe the traced graph.

Returns:
  A dict with the recorded ops in order (kind, input and output tensor names),
  the name of the output tensor, the input and output widths, whether the
  graph runs compiled (True) or replays its tape op by op (False), the reason
  when it does not run compiled ("reason", else None) and its kind
  ("refusal": "opaque_op", "uncomputed_value", "shape" or "not_dense", else
  None), whether the trace was refused ("refused": predict raises), and the
  compiled program's fused steps ("steps": each
  with its kind ("dense", "add" or "concat", or a kind run by its layer's op such
  as "dropout" or "batch_norm") and the ONNX operator of a kind that
  is one ("onnx_operator", else None), its input, second input ("other": an
  add's or a concatenation's second operand, or a residual a dense step adds last,
  else None), output, weights and bias tensor names, activation (with the ONNX
  operator computing it, "onnx_activation"), slope and widths; a kind run by its
  op also has its layer's parameter names ("parameters"), copies of its saved
  state ("state", float32 arrays) and, for a normalisation, its "epsilon";
  empty when not compiled).
)")
        .def(
            "lower",
            [](InferenceGraph& self, const InputArray& X) {
                const Eigen::Map<const Matrix> x = input_matrix(X, "InferenceGraph.lower");
                {
                    LockedGraph locked(self);
                    const auto traces = self.traces();
                    // A refused trace returns normally from here, unlike in predict, so that
                    // describe can report it.
                    self.lower(x);
                    warn_if_traced(self, traces, "InferenceGraph.lower");
                }
                // describe takes a session of its own, so the inner block above gives this one
                // back first; otherwise the call could wait for a graph that its own thread holds.
                return describe(self);
            },
            py::arg("X"), R"(
Trace the model on the first rows of X and describe the result.

Args:
  X: Input matrix with samples in rows.

Returns:
  The dict of describe(). A trace that cannot be replayed (a value computed in
  Python, a tensor reshaped in Python) is not raised here: "refused" is True and
  "reason" says why; predict then traces again and raises.
)");
}

}  // namespace zorvane::bindings
