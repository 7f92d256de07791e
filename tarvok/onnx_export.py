"""ONNX export of tarvok models: ``export_onnx(obj, path, n_features=None)``.

The graph is read from a trace: an ``InferenceGraph`` runs the model's forward
once and lowers the ops it recorded into its program of dense steps, whose
products, biases and activations become ONNX ``MatMul``, ``Add``, ``Relu``,
``LeakyRelu``, ``Tanh`` and ``Sigmoid`` nodes with the current weights as
initializers; a batch normalisation becomes ``BatchNormalization`` with its
running statistics (the model as it evaluates), a layer normalisation
``LayerNormalization``. Opset 17 has no operator for GELU or SiLU: GELU is
written as its erf form, ``0.5 * x * (1 + Erf(x / sqrt(2)))``, and SiLU as
``x * Sigmoid(x)``; a dropout becomes ``Identity`` (what it computes when the model
evaluates). The files use ONNX opset 17 (IR version 8), which ONNX Runtime
1.14 and later read.

The embedding layers are written as the operators of their parts: an
``EmbeddingLayer`` as a ``Gather`` of its table at the codes cast to int64 (a
value that is not a code of the table gives NaN in its embedding, where the
engine raises a ``ValueError``), a ``PeriodicEmbeddingLayer`` as ``Mul``,
``Cos``, ``Sin`` and ``Concat``, and a ``PiecewiseLinearEmbeddingLayer`` as
``Sub``, ``Div``, ``Max`` and ``Min`` with its bins' edges as constants.

Exported files have one input, ``input`` (float32, shape ``[N, n_features]``):

* ``MLPClassifier``: outputs ``label`` (the predicted class labels, shape ``[N]``,
  of the dtype of ``classes_`` as ``predict`` returns them: bool labels are
  bool, int32 labels int32; string labels are ONNX strings, which ONNX Runtime
  returns as an object array of ``str``) and ``probabilities`` (float32,
  ``[N, n_classes]``, columns in ``classes_`` order; like ``predict_proba``, two
  columns for a classifier fitted on one class); for multilabel targets,
  ``label`` is the indicator matrix ``predict`` returns (int64,
  ``[N, n_labels]``) and ``probabilities`` each label's own probability;
* ``MLPRegressor``: output ``variable`` (float32), of the shape ``predict``
  returns: ``[N]`` for a regressor fitted on one target, ``[N, n_outputs]``
  for several;
* a ``Module`` (or any engine layer): output ``output`` (float32).

The float outputs are float32, the precision the network computes in, where
``predict_proba`` and ``predict`` return the fitted data's float dtype.

Only models whose forward uses the engine's own layers can be exported. A
Python-defined ``Op``, or any value computed in Python between layers, is
refused with a ``ValueError`` that names it. ``onnx`` is an optional dependency
(``pip install tarvok[onnx]``).
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, Union

import numpy as np

import tarvok_core as tc

if TYPE_CHECKING:
    import onnx as onnx_types

__all__ = ["OPSET", "export_onnx"]

OPSET = 17
_IR_VERSION = 8

StrPath = Union[str, "os.PathLike[str]"]


def _require_onnx() -> Any:
    try:
        import onnx
    except ImportError as error:  # pragma: no cover - depends on the environment
        raise ImportError(
            "export_onnx needs the onnx package: pip install 'tarvok[onnx]'"
        ) from error
    return onnx


def _network_nodes(
    onnx: Any, model: tc.Layer, n_features: int, output_name: str
) -> tuple[list[Any], list[Any]]:
    """ONNX nodes and initializers computing `model` from "input" into `output_name`."""
    rng = np.random.default_rng(0)
    probe = rng.standard_normal((8, n_features)).astype(np.float32)
    what = f"{type(model).__name__}.forward"
    graph = tc.InferenceGraph(model)
    try:
        described = graph.lower(probe)
    except ValueError:
        # A model that refuses such values (an EmbeddingLayer reads category codes)
        # is traced on zeros, which every layer takes.
        probe = np.zeros((8, n_features), dtype=np.float32)
        described = graph.lower(probe)
    _refuse_unexportable(described, what)
    if isinstance(model, tc.Module):
        # Python code that changes tensors in place between layers leaves no trace in
        # the recorded ops; it shows as a difference from a plain forward pass.
        replayed = graph.predict(probe)
        direct = model.predict(probe)
        if replayed.shape != direct.shape or not np.allclose(
            replayed, direct, rtol=1e-4, atol=1e-5, equal_nan=True
        ):
            raise ValueError(
                f"{what} computes in Python between layers (its result differs from the "
                "recorded ops'); only the engine's own layers can be exported to ONNX."
            )
    # The engine's own walk, which the graph's param<i> names index: a subclass may
    # override parameters() in Python with another order or another list.
    native = tc.Layer.parameters(model)
    params = [np.array(p.data, dtype=np.float32, copy=True) for p in native]

    def name_of(value: str) -> str:
        return "input" if value == "input" else f"tarvok_{value}"

    helper = onnx.helper
    nodes: list[Any] = []
    initializers: list[Any] = []
    used: set[str] = set()

    def parameter(value: str, flat: bool) -> str:
        if not value.startswith("param"):
            raise ValueError(
                f"{what} reads weights that are not among the model's parameters (a layer "
                "that was not registered: see the warning above, which names it); register "
                "every layer the forward uses with add_module before exporting."
            )
        if value not in used:
            used.add(value)
            values = params[int(value[len("param") :])]
            initializers.append(
                onnx.numpy_helper.from_array(values.reshape(-1) if flat else values, name_of(value))
            )
        return name_of(value)

    constants: dict[float, str] = {}

    def constant(value: float) -> str:
        if value not in constants:
            constants[value] = f"tarvok_constant{len(constants)}"
            initializers.append(
                onnx.numpy_helper.from_array(np.array(value, dtype=np.float32), constants[value])
            )
        return constants[value]

    def weights(value: str) -> np.ndarray:
        if not value.startswith("param"):
            parameter(value, False)  # the refusal of a tensor that is not a parameter
        return params[int(value[len("param") :])]

    for position, step in enumerate(described["steps"]):
        if step["kind"] in _EMBEDDINGS:
            step_nodes, step_initializers = _embedding_nodes(
                onnx,
                step,
                f"step{position}",
                name_of(step["input"]),
                name_of(step["output"]),
                weights,
                parameter,
            )
            nodes += step_nodes
            initializers += step_initializers
            continue
        # Each step: its product, bias and activation, then a residual add, the last
        # writing the step's value; or one add or concatenation of two values.
        parts: list[tuple[str, str, list[str], dict[str, Any]]] = []
        if step["kind"] in _EVALUATING_IDENTITY:
            parts.append(("Identity", step["kind"], [], {}))
        elif step["kind"] in _NORMALIZATIONS:
            # The layer's scale and shift, then its running statistics (a batch
            # normalisation evaluates with them), each one value per column.
            operands = [parameter(name, True) for name in step["parameters"]]
            for which, values in zip(("running_mean", "running_var"), step["state"]):
                name = f"step{position}_{which}"
                initializers.append(
                    onnx.numpy_helper.from_array(
                        np.asarray(values, dtype=np.float32).reshape(-1), name
                    )
                )
                operands.append(name)
            attributes = {"epsilon": float(step["epsilon"]), **_NORMALIZATIONS[step["kind"]]}
            parts.append((step["onnx_operator"], step["kind"], operands, attributes))
        elif step["onnx_operator"] is not None:
            # A join of two values: the rows stay rows, so a concatenation is of columns.
            operator = step["onnx_operator"]
            attributes = {"axis": 1} if operator == "Concat" else {}
            parts.append((operator, step["kind"], [name_of(step["other"])], attributes))
        else:
            if step["weights"] is not None:
                parts.append(("MatMul", "matmul", [parameter(step["weights"], False)], {}))
            if step["bias"] is not None:
                parts.append(("Add", "add", [parameter(step["bias"], True)], {}))
            activation = step["activation"]
            if activation is not None:
                alpha = {"alpha": float(step["alpha"])} if activation == "leaky_relu" else {}
                operator = step["onnx_activation"]
                if operator is None and activation not in _DECOMPOSED:
                    raise ValueError(
                        f"{what} uses the activation {activation}, which the ONNX export "
                        "does not know."
                    )
                parts.append((operator or activation, activation, [], alpha))
            if step["other"] is not None:
                parts.append(("Add", "residual", [name_of(step["other"])], {}))
        current = name_of(step["input"])
        for index, (operator, tag, operands, attributes) in enumerate(parts):
            last = index == len(parts) - 1
            out = name_of(step["output"]) if last else f"step{position}_{tag}"
            if operator in _DECOMPOSED:
                prefix = f"step{position}_{tag}"
                nodes += _DECOMPOSED[operator](helper, current, out, prefix, constant)
                current = out
                continue
            node_name = f"step{position}_{operator if tag != 'residual' else 'Residual'}"
            nodes.append(
                helper.make_node(
                    operator, [current, *operands], [out], name=node_name, **attributes
                )
            )
            current = out
    nodes.append(helper.make_node("Identity", [name_of(described["output"])], [output_name]))
    return nodes, initializers


# Steps that pass their values through when a model evaluates, as an exported
# model always does.
_EVALUATING_IDENTITY = frozenset({"dropout"})


# The activations opset 17 has no operator for, written as a few operators each:
# name -> nodes computing it from `x` into `out`, with `constant(value)` naming a
# float32 scalar initializer.
def _gelu_nodes(helper: Any, x: str, out: str, prefix: str, constant: Any) -> list[Any]:
    # The erf form, 0.5 x (1 + erf(x / sqrt(2))), as PyTorch's default GELU.
    scaled, erf, shifted, product = (f"{prefix}_{part}" for part in ("scaled", "erf", "1p", "x"))
    return [
        helper.make_node("Mul", [x, constant(0.5**0.5)], [scaled], name=f"{prefix}_Scale"),
        helper.make_node("Erf", [scaled], [erf], name=f"{prefix}_Erf"),
        helper.make_node("Add", [erf, constant(1.0)], [shifted], name=f"{prefix}_Add"),
        helper.make_node("Mul", [x, shifted], [product], name=f"{prefix}_Mul"),
        helper.make_node("Mul", [product, constant(0.5)], [out], name=f"{prefix}_Half"),
    ]


def _silu_nodes(helper: Any, x: str, out: str, prefix: str, constant: Any) -> list[Any]:
    gate = f"{prefix}_sigmoid"
    return [
        helper.make_node("Sigmoid", [x], [gate], name=f"{prefix}_Sigmoid"),
        helper.make_node("Mul", [x, gate], [out], name=f"{prefix}_Mul"),
    ]


_DECOMPOSED = {"gelu": _gelu_nodes, "silu": _silu_nodes}

# The normalisations, with the attributes their ONNX operators take beside the
# epsilon: a layer normalisation normalises over the last axis, the columns.
_NORMALIZATIONS: dict[str, dict[str, Any]] = {"batch_norm": {}, "layer_norm": {"axis": -1}}


# The embedding steps, each written as the operators of its parts.
_EMBEDDINGS = frozenset({"embedding", "periodic_embedding", "piecewise_linear_embedding"})


def _embedding_nodes(
    onnx: Any,
    step: dict[str, Any],
    prefix: str,
    source: str,
    target: str,
    weights: Any,
    parameter: Any,
) -> tuple[list[Any], list[Any]]:
    """The nodes and constants of one embedding step, reading `source` into `target`."""
    helper = onnx.helper
    from_array = onnx.numpy_helper.from_array
    attributes = step["attributes"]
    constants: list[Any] = []

    def constant(name: str, values: Any, dtype: Any) -> str:
        constants.append(from_array(np.asarray(values, dtype=dtype), f"{prefix}_{name}"))
        return f"{prefix}_{name}"

    def node(operator: str, inputs: list[str], name: str, **kwargs: Any) -> Any:
        out = target if name == "out" else f"{prefix}_{name}"
        return helper.make_node(operator, inputs, [out], name=f"{prefix}_{name}", **kwargs)

    kind = step["kind"]
    if kind == "piecewise_linear_embedding":
        left = np.asarray(attributes["left"], dtype=np.float32)
        width = np.asarray(attributes["right"], dtype=np.float32) - left
        # A bin's component is clipped to [0, 1] on the sides it clips and left
        # open on the others, which Max and Min with infinities leave as they are.
        low = np.where(np.asarray(attributes["clip_below"]) > 0, 0.0, -np.inf)
        high = np.where(np.asarray(attributes["clip_above"]) > 0, 1.0, np.inf)
        nodes = [
            node(
                "Gather",
                [source, constant("columns", attributes["column"], np.int64)],
                "values",
                axis=1,
            ),
            node("Sub", [f"{prefix}_values", constant("left", left, np.float32)], "offset"),
            node("Div", [f"{prefix}_offset", constant("width", width, np.float32)], "ratio"),
            node("Max", [f"{prefix}_ratio", constant("low", low, np.float32)], "floored"),
            node("Min", [f"{prefix}_floored", constant("high", high, np.float32)], "out"),
        ]
        return nodes, constants

    columns = constant("columns", attributes["columns"], np.int64)
    features = len(attributes["columns"])
    if kind == "periodic_embedding":
        coefficients = weights(step["parameter"])
        # The angle (2 pi c) x, with 2 pi and its product in float32 as the engine
        # computes them.
        angular = np.float32(2.0 * np.pi) * coefficients.astype(np.float32)
        width = 2 * coefficients.shape[1] * features
        nodes = [
            node("Gather", [source, columns], "values", axis=1),
            node("Unsqueeze", [f"{prefix}_values", constant("axes", [2], np.int64)], "column"),
            node("Mul", [f"{prefix}_column", constant("angular", angular, np.float32)], "angles"),
            node("Cos", [f"{prefix}_angles"], "cos"),
            node("Sin", [f"{prefix}_angles"], "sin"),
            node("Concat", [f"{prefix}_cos", f"{prefix}_sin"], "both", axis=2),
            node("Reshape", [f"{prefix}_both", constant("shape", [0, width], np.int64)], "out"),
        ]
        return nodes, constants

    # A category code is looked up only when it is one; any other value (a
    # fraction, a negative or too large number, NaN) gives NaN in its embedding,
    # never another row's values.
    table = weights(step["parameter"])
    categories, dim = table.shape
    last = np.float32(categories - 1)
    if last > categories - 1:  # the largest float32 that is not past the last code
        last = np.nextafter(last, np.float32(-np.inf))
    nodes = [
        node("Gather", [source, columns], "codes", axis=1),
        node("Floor", [f"{prefix}_codes"], "floor"),
        node("Equal", [f"{prefix}_floor", f"{prefix}_codes"], "whole"),
        node("GreaterOrEqual", [f"{prefix}_codes", constant("zero", 0.0, np.float32)], "nonneg"),
        node("LessOrEqual", [f"{prefix}_codes", constant("last", last, np.float32)], "in_table"),
        node("And", [f"{prefix}_whole", f"{prefix}_nonneg"], "whole_nonneg"),
        node("And", [f"{prefix}_whole_nonneg", f"{prefix}_in_table"], "valid"),
        node("Where", [f"{prefix}_valid", f"{prefix}_codes", f"{prefix}_zero"], "safe"),
        node("Cast", [f"{prefix}_safe"], "index", to=onnx.TensorProto.INT64),
        node("Gather", [parameter(step["parameter"], False), f"{prefix}_index"], "rows", axis=0),
        node("Unsqueeze", [f"{prefix}_valid", constant("axes", [2], np.int64)], "valid_rows"),
        node(
            "Where",
            [f"{prefix}_valid_rows", f"{prefix}_rows", constant("nan", np.nan, np.float32)],
            "looked_up",
        ),
        node(
            "Reshape",
            [f"{prefix}_looked_up", constant("shape", [0, features * dim], np.int64)],
            "out",
        ),
    ]
    return nodes, constants


def _refuse_unexportable(described: dict[str, Any], what: str) -> None:
    """Raises the ValueError that says why a lowered trace cannot be exported."""
    refusal = described["refusal"]
    if refusal is None:
        return
    if refusal == "opaque_op":
        for position, op in enumerate(described["ops"]):
            kind = op["kind"]
            if kind.startswith("python:"):
                raise ValueError(
                    f"{what} uses the Python-defined op {kind[len('python:') :]} (recorded op "
                    f"{position}); only the engine's own layers can be exported to ONNX."
                )
            if kind.startswith("native:"):
                raise ValueError(
                    f"{what} uses the op {kind[len('native:') :]} (recorded op {position}), "
                    "which the ONNX export does not know."
                )
    if refusal == "uncomputed_value":
        raise ValueError(
            f"{what} computes a value in Python outside the engine's layers "
            f"({described['reason']}); only the engine's own layers can be exported to ONNX."
        )
    raise ValueError(f"{what} cannot be exported to ONNX: {described['reason']}.")


def _label_tensor(onnx: Any, classes: np.ndarray) -> tuple[Any, int]:
    """The label table, in the dtype ``predict`` returns labels in (classes_'s) where
    ONNX has it: bools, integers and floats of every width; other labels as strings."""
    tensor_proto = onnx.TensorProto
    if classes.dtype.kind in "iubf":
        values = classes.astype(classes.dtype.newbyteorder("="), copy=False)
        tensor = onnx.numpy_helper.from_array(values, "classes")
        return tensor, tensor.data_type
    strings = [str(c).encode() for c in classes]
    tensor = onnx.helper.make_tensor("classes", tensor_proto.STRING, [len(strings)], strings)
    return tensor, tensor_proto.STRING


def export_onnx(obj: Any, path: StrPath, n_features: int | None = None) -> onnx_types.ModelProto:
    """Write `obj` to `path` as an ONNX model (opset 17) and return the ``ModelProto``.

    `obj` is a fitted ``MLPClassifier`` or ``MLPRegressor``, or a ``Module`` (or
    another engine layer) whose forward uses only the engine's own layers; for the
    latter `n_features`, the input width, is required. See the module docstring
    for the inputs and outputs of the exported graph.
    """
    onnx = _require_onnx()
    helper = onnx.helper
    tensor_proto = onnx.TensorProto

    if isinstance(obj, tc.Layer):
        if n_features is None:
            raise ValueError("export_onnx needs n_features (the input width) to trace a Module.")
        n_features = int(n_features)
        nodes, initializers = _network_nodes(onnx, obj, n_features, "output")
        outputs = [helper.make_tensor_value_info("output", tensor_proto.FLOAT, ["N", None])]
        graph_name = type(obj).__name__
    else:
        from sklearn.pipeline import Pipeline
        from sklearn.utils.validation import check_is_fitted

        from tarvok.mlp import MLPClassifier, MLPRegressor

        if isinstance(obj, Pipeline):
            raise TypeError(
                "export_onnx exports the network alone, not a Pipeline: export its last "
                "step, export_onnx(pipeline[-1], path), and apply the steps before it to "
                "the input, pipeline[:-1].transform(X), before running the file."
            )
        name = type(obj).__name__
        if type(obj).__module__.startswith("sklearn.neural_network") and name in (
            "MLPClassifier",
            "MLPRegressor",
        ):
            raise TypeError(
                f"export_onnx exports tarvok's {name}, not scikit-learn's "
                f"(sklearn.neural_network.{name}): fit tarvok.{name}, which takes the "
                "same parameters, and export it."
            )
        if not isinstance(obj, (MLPClassifier, MLPRegressor)):
            raise TypeError(
                "export_onnx exports an MLPClassifier, an MLPRegressor or a tarvok_core "
                f"Module, not {type(obj).__name__}."
            )
        check_is_fitted(obj)
        if n_features is not None and int(n_features) != obj.n_features_in_:
            raise ValueError(
                f"n_features={n_features} differs from the estimator's n_features_in_="
                f"{obj.n_features_in_}."
            )
        n_features = int(obj.n_features_in_)
        network = obj._network
        graph_name = type(obj).__name__
        if isinstance(obj, MLPRegressor):
            n_outputs = int(obj.n_outputs_)
            # predict returns one column as a vector: so does the file.
            one_target = n_outputs == 1
            values = "variable_2d" if one_target else "variable"
            if obj.out_activation_ == "exp":  # loss="poisson": the network predicts the log
                nodes, initializers = _network_nodes(onnx, network, n_features, "log_variable")
                nodes.append(helper.make_node("Exp", ["log_variable"], [values]))
            else:
                nodes, initializers = _network_nodes(onnx, network, n_features, values)
            if one_target:
                initializers.append(
                    onnx.numpy_helper.from_array(np.array([1], dtype=np.int64), "squeeze_axes")
                )
                nodes.append(helper.make_node("Squeeze", [values, "squeeze_axes"], ["variable"]))
            shape = ["N"] if one_target else ["N", n_outputs]
            outputs = [helper.make_tensor_value_info("variable", tensor_proto.FLOAT, shape)]
        elif obj._label_binarizer.y_type_ == "multilabel-indicator":
            # One logistic unit per label, each label on where its probability is
            # above one half: the indicator matrix predict returns.
            nodes, initializers = _network_nodes(onnx, network, n_features, "scores")
            initializers.append(
                onnx.numpy_helper.from_array(np.array([0.5], dtype=np.float32), "half")
            )
            nodes += [
                helper.make_node("Sigmoid", ["scores"], ["probabilities"]),
                helper.make_node("Greater", ["probabilities", "half"], ["is_on"]),
                helper.make_node("Cast", ["is_on"], ["label"], to=tensor_proto.INT64),
            ]
            n_labels = int(obj.n_outputs_)
            outputs = [
                helper.make_tensor_value_info("label", tensor_proto.INT64, ["N", n_labels]),
                helper.make_tensor_value_info("probabilities", tensor_proto.FLOAT, ["N", n_labels]),
            ]
        else:
            nodes, initializers = _network_nodes(onnx, network, n_features, "scores")
            classes = np.asarray(obj.classes_)
            one_unit = int(obj.n_outputs_) == 1
            # Probability columns as predict_proba returns them: two for one logistic
            # unit, even when it was fitted on a single class.
            n_columns = 2 if one_unit else len(classes)
            # A classifier fitted on one class predicts it for every row, whichever
            # side of 0.5 the unit is on: both indices of the label table name it.
            table = np.repeat(classes, 2) if len(classes) == 1 else classes
            label_init, label_type = _label_tensor(onnx, table)
            initializers.append(label_init)
            if one_unit:
                # One logistic unit: P(classes_[1]) = sigmoid(score).
                initializers.append(
                    onnx.numpy_helper.from_array(np.array([1.0], dtype=np.float32), "one")
                )
                initializers.append(
                    onnx.numpy_helper.from_array(np.array([0.5], dtype=np.float32), "half")
                )
                nodes += [
                    helper.make_node("Sigmoid", ["scores"], ["positive"]),
                    helper.make_node("Sub", ["one", "positive"], ["negative"]),
                    helper.make_node("Concat", ["negative", "positive"], ["probabilities"], axis=1),
                    helper.make_node("Greater", ["positive", "half"], ["is_positive"]),
                    helper.make_node("Cast", ["is_positive"], ["index_2d"], to=tensor_proto.INT64),
                    helper.make_node("Squeeze", ["index_2d", "squeeze_axes"], ["index"]),
                ]
                initializers.append(
                    onnx.numpy_helper.from_array(np.array([1], dtype=np.int64), "squeeze_axes")
                )
            else:
                nodes += [
                    helper.make_node("Softmax", ["scores"], ["probabilities"], axis=1),
                    helper.make_node("ArgMax", ["scores"], ["index"], axis=1, keepdims=0),
                ]
            nodes.append(helper.make_node("Gather", ["classes", "index"], ["label"], axis=0))
            outputs = [
                helper.make_tensor_value_info("label", label_type, ["N"]),
                helper.make_tensor_value_info(
                    "probabilities", tensor_proto.FLOAT, ["N", n_columns]
                ),
            ]

    # The declared width lets ONNX Runtime refuse input of another width by name,
    # instead of failing inside the first product.
    float_input = helper.make_tensor_value_info("input", tensor_proto.FLOAT, ["N", n_features])
    graph = helper.make_graph(
        nodes,
        f"tarvok_{graph_name}",
        [float_input],
        outputs,
        initializer=initializers,
    )
    model = helper.make_model(
        graph,
        producer_name="tarvok",
        opset_imports=[helper.make_opsetid("", OPSET)],
    )
    model.ir_version = _IR_VERSION
    onnx.checker.check_model(model)
    onnx.save(model, os.fspath(path))
    result: onnx_types.ModelProto = model
    return result
