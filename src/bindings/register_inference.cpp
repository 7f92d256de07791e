// The compiled inference path: InferenceGraph with predict, trace and describe.
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>

#include <pybind11/typing.h>
#include "autograd/ops/activation_ops.h"
#include "autograd/ops/add_bias_op.h"
#include "autograd/ops/matmul_op.h"
#include "autograd/ops/smooth_activation_ops.h"

#include "bindings/arguments.h"
#include "bindings/native_references.h"
#include "bindings/py_op.h"
#include "bindings/registration.h"
#include "core/inference/inference_graph.h"

namespace zorvane::bindings {

namespace py = pybind11;
using core::InferenceGraph;

namespace {

using InputArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

Eigen::Map<const Matrix> input_matrix(const InputArray& X, const char* call) {
    if (X.ndim() != 2) {
        throw py::value_error(std::string(call) + ": X must be a two-dimensional array, got " +
                              std::to_string(X.ndim()) + " dimensions.");
    }
    return {X.data(), X.shape(0), X.shape(1)};
}

// A graph held by another thread is waited for with the interpreter lock released:
// that thread may need the interpreter lock for a Python op. Uncontended, the graph
// is taken, and given back, without handing the interpreter lock around.
struct LockedGraph {
    explicit LockedGraph(InferenceGraph& graph) {
        session.emplace(graph, std::try_to_lock);
        if (session->owns_graph()) return;
        session.reset();
        py::gil_scoped_release released;
        session.emplace(graph);
    }
    std::optional<InferenceGraph::Session> session;
};

py::array_t<float> predict(InferenceGraph& self, const InputArray& X) {
    const Eigen::Map<const Matrix> x = input_matrix(X, "InferenceGraph.predict");
    LockedGraph locked(self);
    const Index cols = self.prepare(x);
    py::array_t<float> out({static_cast<py::ssize_t>(x.rows()), static_cast<py::ssize_t>(cols)});
    float* data = out.mutable_data();
    {
        py::gil_scoped_release released;
        self.run(x, data);
    }
    return out;
}

std::string op_kind(const autograd::Op& op) {
    if (dynamic_cast<const autograd::ops::MatMulOp*>(&op)) return "matmul";
    if (dynamic_cast<const autograd::ops::AddBiasOp*>(&op)) return "add_bias";
    if (dynamic_cast<const autograd::ops::ReLUOp*>(&op)) return "relu";
    if (dynamic_cast<const autograd::ops::LeakyReLUOp*>(&op)) return "leaky_relu";
    if (dynamic_cast<const autograd::ops::TanhOp*>(&op)) return "tanh";
    if (dynamic_cast<const autograd::ops::SigmoidOp*>(&op)) return "sigmoid";
    if (auto* python_op = dynamic_cast<const autograd::ops::PyOp*>(&op)) {
        py::object obj = py::cast(python_op, py::return_value_policy::reference);
        return "python:" +
               py::str(py::type::handle_of(obj).attr("__qualname__")).cast<std::string>();
    }
    return std::string("native:") + typeid(op).name();
}

py::typing::Dict<py::str, py::object> describe(InferenceGraph& self) {
    LockedGraph locked(self);
    if (!self.traced()) {
        throw std::runtime_error(
            "InferenceGraph has not been traced: call predict or trace with an input first.");
    }
    py::list ops;
    for (const auto& op : self.recorded_ops()) {
        py::dict entry;
        entry["kind"] = op_kind(*op);
        py::list inputs;
        std::string output = "other";
        if (auto* mm = dynamic_cast<const autograd::ops::MatMulOp*>(op.get())) {
            inputs.append(self.tensor_name(mm->a()));
            inputs.append(self.tensor_name(mm->b()));
            output = self.tensor_name(mm->out());
        } else if (auto* ab = dynamic_cast<const autograd::ops::AddBiasOp*>(op.get())) {
            inputs.append(self.tensor_name(ab->input()));
            inputs.append(self.tensor_name(ab->bias()));
            output = self.tensor_name(ab->out());
        } else if (auto* re = dynamic_cast<const autograd::ops::ReLUOp*>(op.get())) {
            inputs.append(self.tensor_name(re->input()));
            output = self.tensor_name(re->out());
        } else if (auto* lr = dynamic_cast<const autograd::ops::LeakyReLUOp*>(op.get())) {
            inputs.append(self.tensor_name(lr->input()));
            output = self.tensor_name(lr->out());
            entry["alpha"] = static_cast<double>(lr->alpha());
        } else if (auto* th = dynamic_cast<const autograd::ops::TanhOp*>(op.get())) {
            inputs.append(self.tensor_name(th->input()));
            output = self.tensor_name(th->out());
        } else if (auto* sg = dynamic_cast<const autograd::ops::SigmoidOp*>(op.get())) {
            inputs.append(self.tensor_name(sg->input()));
            output = self.tensor_name(sg->out());
        }
        entry["inputs"] = inputs;
        entry["output"] = output;
        ops.append(entry);
    }
    py::dict result;
    result["ops"] = ops;
    result["output"] = self.tensor_name(self.output_tensor());
    result["input_columns"] = self.input_cols();
    result["output_columns"] = self.output_cols();
    result["compiled"] = self.compiled();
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
                self.trace(x);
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
  the name of the output tensor, the input and output widths, and whether the
  graph runs compiled (True) or replays its tape op by op (False).
)");
}

}  // namespace zorvane::bindings
