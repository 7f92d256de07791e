"""ONNX Runtime, inference only. The graph is written directly with onnx.helper
(Gemm and Relu nodes, weights as initializers) rather than exported from PyTorch.
"""

import numpy as np
import onnx
import onnxruntime as ort
from onnx import TensorProto, helper, numpy_helper

_threads = None


def setup(threads):
    global _threads
    _threads = threads
    return {"version": ort.__version__, "onnx": onnx.__version__}


def build_model(widths, weights):
    nodes, inits = [], []
    current = "x"
    layers = len(widths) - 1
    for i in range(layers):
        inits.append(numpy_helper.from_array(np.asarray(weights[2 * i], np.float32), f"W{i}"))
        inits.append(
            numpy_helper.from_array(np.asarray(weights[2 * i + 1], np.float32).reshape(-1), f"b{i}")
        )
        out = "logits" if i == layers - 1 else f"h{i}"
        nodes.append(helper.make_node("Gemm", [current, f"W{i}", f"b{i}"], [out]))
        if i < layers - 1:
            nodes.append(helper.make_node("Relu", [out], [f"a{i}"]))
            out = f"a{i}"
        current = out
    graph = helper.make_graph(
        nodes,
        "mlp",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [None, widths[0]])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [None, widths[-1]])],
        inits,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    # An IR version every recent runtime reads, whatever onnx writes by default.
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


class Predictor:
    def __init__(self, widths, weights):
        options = ort.SessionOptions()
        options.intra_op_num_threads = _threads or 1
        options.inter_op_num_threads = 1
        options.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
        options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
        self.session = ort.InferenceSession(
            build_model(widths, weights).SerializeToString(),
            options,
            providers=["CPUExecutionProvider"],
        )
        self.options = options

    def prepare(self, X):
        return {"x": np.ascontiguousarray(X, dtype=np.float32)}

    def __call__(self, feed):
        return self.session.run(["logits"], feed)[0]

    def to_numpy(self, out):
        return out


make_trainer = None
make_predictor = Predictor


def thread_report():
    return {"requested": _threads, "intra_op_num_threads": _threads or 1, "inter_op_num_threads": 1}
