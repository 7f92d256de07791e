"""tarvok.export_onnx: ONNX Runtime reproduces our predictions from the exported file."""

import re

import numpy as np
import pytest
from support.models import Residual, Sequential, TwoBranches

import tarvok
import tarvok_core as tc

onnx = pytest.importorskip("onnx")
ort = pytest.importorskip("onnxruntime")


# Five epochs do not converge: the estimators' ConvergenceWarning is expected.
quiet_fit = pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")


def run(path, X):
    session = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    names = [o.name for o in session.get_outputs()]
    return dict(zip(names, session.run(None, {"input": X})))


def data(rows=120, cols=6, seed=0):
    return np.random.default_rng(seed).standard_normal((rows, cols)).astype(np.float32)


def assert_labels_are_predicts(onnx_labels, predicted):
    """The label output holds what predict returns, in its dtype; strings come
    back from ONNX Runtime as an object array of str (whose width, once read as a
    NumPy string array, is that of the longest label predicted, not of the longest
    class as predict's is)."""
    if predicted.dtype.kind == "U":
        assert onnx_labels.dtype == object
        assert all(type(label) is str for label in onnx_labels.ravel())
        onnx_labels = onnx_labels.astype(str)
    else:
        assert onnx_labels.dtype == predicted.dtype
    assert onnx_labels.shape == predicted.shape
    np.testing.assert_array_equal(onnx_labels, predicted)


ACTIVATIONS = ["relu", "tanh", "logistic", "identity"]

# The estimators' layers beyond dense ones: the file computes as predict does, with
# dropout off and the batch normalisations' running statistics.
LAYERS = {
    "dense": {},
    "dropout-batch-norm-residual": dict(dropout=[0.3, 0.2], batch_norm=True, residual=True),
}


@pytest.mark.parametrize("layers", LAYERS)
@pytest.mark.parametrize("activation", ACTIVATIONS)
@pytest.mark.parametrize(
    "labels",
    [
        np.array([3, 7, 11]),
        np.array(["no", "yes"]),
        np.array([1.0, 2.0, 4.0, 8.0]),
        np.array([False, True]),
        np.array([-2, 5, 2**20], dtype=np.int32),
        np.array([2.0**40, 2.0**40 + 1.0]),  # float32 holds neither exactly
    ],
    ids=["int", "str", "float", "bool", "int32", "large-float"],
)
@quiet_fit
def test_classifier(tmp_path, labels, activation, layers):
    X = data()
    y = labels[np.random.default_rng(1).integers(0, len(labels), len(X))]
    options = LAYERS[layers]
    sizes = (16, 16) if options else (16, 8)  # one skip connection, from layer 0 to 1
    model = tarvok.MLPClassifier(
        hidden_layer_sizes=sizes, activation=activation, max_iter=5, random_state=0, **options
    )
    model.fit(X, y)
    proto = tarvok.export_onnx(model, tmp_path / "clf.onnx")
    assert isinstance(proto, onnx.ModelProto)
    assert [(o.domain, o.version) for o in proto.opset_import] == [("", 17)]
    X_new = data(50, seed=2)
    out = run(tmp_path / "clf.onnx", X_new)
    assert list(out) == ["label", "probabilities"]
    assert_labels_are_predicts(out["label"], model.predict(X_new))
    np.testing.assert_allclose(out["probabilities"], model.predict_proba(X_new), atol=1e-5)


@pytest.mark.parametrize(
    "label", [np.array([7]), np.array(["only"]), np.array([True])], ids=["int", "str", "bool"]
)
@quiet_fit
def test_classifier_fitted_on_one_class(tmp_path, label):
    # One logistic unit and one class: ONNX Runtime used to fail gathering label 1,
    # and the declared probability width (1) differed from the computed one (2).
    X = data(40)
    model = tarvok.MLPClassifier(hidden_layer_sizes=(5,), max_iter=5, random_state=0)
    model.fit(X, np.repeat(label, len(X)))
    proto = tarvok.export_onnx(model, tmp_path / "one.onnx")
    declared = proto.graph.output[1].type.tensor_type.shape.dim[1].dim_value
    X_new = data(30, seed=4)
    out = run(tmp_path / "one.onnx", X_new)
    expected = model.predict_proba(X_new)
    assert declared == expected.shape[1] == out["probabilities"].shape[1] == 2
    np.testing.assert_allclose(out["probabilities"], expected, atol=1e-5)
    assert_labels_are_predicts(out["label"], model.predict(X_new))


@quiet_fit
def test_multilabel_classifier(tmp_path):
    # One logistic unit per label: a softmax across the labels would give other
    # probabilities and a single label per row.
    X = data()
    Y = (X[:, :3] + 0.3 * data(seed=5)[:, :3] > 0).astype(int)
    model = tarvok.MLPClassifier(hidden_layer_sizes=(12,), max_iter=5, random_state=0).fit(X, Y)
    proto = tarvok.export_onnx(model, tmp_path / "multilabel.onnx")
    shapes = [
        [d.dim_param or d.dim_value for d in o.type.tensor_type.shape.dim]
        for o in proto.graph.output
    ]
    assert shapes == [["N", 3], ["N", 3]]
    X_new = data(50, seed=3)
    out = run(tmp_path / "multilabel.onnx", X_new)
    assert_labels_are_predicts(out["label"], model.predict(X_new))
    np.testing.assert_allclose(out["probabilities"], model.predict_proba(X_new), atol=1e-5)
    assert out["label"].sum(axis=1).max() > 1  # rows with more than one label on


@quiet_fit
@pytest.mark.parametrize(
    "targets, activation, loss, solver, layers",
    [
        (1, "relu", "squared_error", "adam", {}),
        (3, "relu", "squared_error", "adam", {}),
        (1, "relu", "poisson", "adam", {}),
        (3, "relu", "squared_error", "adamw", {}),
        (2, "relu", "squared_error", "adam", dict(dropout=0.3, batch_norm=True, residual=True)),
        (1, "tanh", "poisson", "sgd", dict(dropout=[0.0, 0.4], batch_norm=True)),
        (2, "logistic", "squared_error", "lbfgs", dict(batch_norm=True, residual=True)),
    ]
    + [(2, activation, "squared_error", "adam", {}) for activation in ACTIVATIONS[1:]],
)
def test_regressor(tmp_path, targets, activation, loss, solver, layers):
    X = data()
    y = X[:, :targets] * 2.0 - X[:, -targets:]
    if loss == "poisson":
        y = np.exp(y / 4)
    if targets == 1:
        y = y.ravel()
    model = tarvok.MLPRegressor(
        hidden_layer_sizes=(12, 12) if layers else (12,),
        activation=activation,
        loss=loss,
        solver=solver,
        max_iter=5,
        random_state=0,
        **layers,
    )
    model.fit(X, y)
    proto = tarvok.export_onnx(model, tmp_path / "reg.onnx", n_features=6)
    X_new = data(40, seed=3)
    out = run(tmp_path / "reg.onnx", X_new)
    assert list(out) == ["variable"]
    expected = model.predict(X_new)
    # The shape predict returns: (N,) for one target, (N, targets) for several.
    assert out["variable"].shape == expected.shape
    (declared,) = proto.graph.output
    dims = [d.dim_param or d.dim_value for d in declared.type.tensor_type.shape.dim]
    assert dims == ["N", *expected.shape[1:]]
    np.testing.assert_allclose(out["variable"], expected, atol=1e-5)


@pytest.mark.parametrize(
    "activation",
    [
        tc.ReLULayer,
        lambda: tc.LeakyReLULayer(0.2),
        tc.TanhLayer,
        tc.SigmoidLayer,
        tc.GELULayer,
        tc.SiLULayer,
    ],
    ids=["relu", "leaky", "tanh", "sigmoid", "gelu", "silu"],
)
def test_module(tmp_path, activation):
    tc.set_seed(4)
    model = Sequential(
        tc.DenseLayer(6, 20),
        activation(),
        tc.DenseLayer(20, 20),
        activation(),
        tc.DenseLayer(20, 4),
    )
    tarvok.export_onnx(model, tmp_path / "net.onnx", n_features=6)
    X = data(64, seed=5)
    out = run(tmp_path / "net.onnx", X)
    np.testing.assert_allclose(out["output"], model.predict(X), atol=1e-5, rtol=1e-5)


def _trained(model):
    """`model` after a few training steps, which move its scales, shifts and
    running statistics off their start."""
    X, Y = data(96, seed=6) * 1.5 + 0.5, data(96, 4, seed=7)
    graph = tc.JITGraph(model, tc.Adam(0.05), tc.MSELoss())
    loader = tc.DataLoader(X, Y, 16)
    graph.trace_batch(loader)
    graph.fast_loop(loader)
    return model


# Models whose layers go beyond a chain of dense layers and activations; each
# file must compute what the model predicts when it evaluates.
BEYOND_A_CHAIN = {
    "dropout": lambda: Sequential(
        tc.DropoutLayer(0.2),
        tc.DenseLayer(6, 20),
        tc.ReLULayer(),
        tc.DropoutLayer(0.5),
        tc.DenseLayer(20, 4),
    ),
    "batch-norm": lambda: _trained(
        Sequential(
            tc.BatchNormLayer(6),
            tc.DenseLayer(6, 20),
            tc.BatchNormLayer(20, momentum=0.3, epsilon=1e-3),
            tc.ReLULayer(),
            tc.DenseLayer(20, 4),
        )
    ),
    "layer-norm": lambda: _trained(
        Sequential(
            tc.DenseLayer(6, 20),
            tc.LayerNormLayer(20, epsilon=1e-4),
            tc.TanhLayer(),
            tc.DenseLayer(20, 4),
        )
    ),
}


# Embeddings of numbers, written as the arithmetic of their parts.
BEYOND_A_CHAIN.update(
    {
        "periodic": lambda: Sequential(
            tc.PeriodicEmbeddingLayer(6, 3, 0.4),
            tc.DenseLayer(36, 8),
            tc.ReLULayer(),
            tc.DenseLayer(8, 4),
        ),
        # Bins of other counts per feature, edges the data falls inside and outside of.
        "piecewise-linear": lambda: Sequential(
            tc.PiecewiseLinearEmbeddingLayer(
                [np.linspace(-1.0, 1.0, 2 + j, dtype=np.float32) for j in range(5)],
                columns=[5, 0, 2, 3, 1],
            ),
            tc.DenseLayer(2 + 3 + 4 + 5 + 6 - 5, 4),
        ),
    }
)


@pytest.mark.parametrize("name", sorted(BEYOND_A_CHAIN))
def test_layers_beyond_a_chain_export_as_the_model_evaluates(tmp_path, name):
    tc.set_seed(4)
    model = BEYOND_A_CHAIN[name]()
    tarvok.export_onnx(model, tmp_path / "net.onnx", n_features=6)
    X = data(64, seed=5)
    out = run(tmp_path / "net.onnx", X)
    np.testing.assert_allclose(out["output"], model.predict(X), atol=1e-5, rtol=1e-5)


@pytest.mark.parametrize(
    "name, operator",
    [("batch-norm", "BatchNormalization"), ("layer-norm", "LayerNormalization")],
)
def test_normalizations_export_as_their_operators(tmp_path, name, operator):
    tc.set_seed(4)
    proto = tarvok.export_onnx(BEYOND_A_CHAIN[name](), tmp_path / "net.onnx", n_features=6)
    assert operator in [node.op_type for node in proto.graph.node]


class CodesAndNumbers(tc.Module):
    """Codes in columns 1 and 4 embedded, the other columns encoded periodically."""

    def __init__(self):
        tc.Module.__init__(self)
        self.codes = self.add_module(tc.EmbeddingLayer(5, 3, columns=[4, 1]))
        self.numbers = self.add_module(tc.PeriodicEmbeddingLayer(4, 2, 0.5, columns=[0, 2, 3, 5]))
        self.join = self.add_module(tc.ConcatLayer())
        self.head = self.add_module(tc.DenseLayer(6 + 16, 3))

    def forward(self, tape, x):
        return self.head(tape, self.join(tape, self.codes(tape, x), self.numbers(tape, x)))


def test_an_embedding_of_codes_exports_as_a_gather_that_never_reads_past_the_table(tmp_path):
    tc.set_seed(4)
    model = CodesAndNumbers()
    tarvok.export_onnx(model, tmp_path / "net.onnx", n_features=6)
    X = data(64, seed=5)
    X[:, [1, 4]] = np.random.default_rng(6).integers(0, 5, (64, 2))
    out = run(tmp_path / "net.onnx", X)["output"]
    np.testing.assert_allclose(out, model.predict(X), atol=1e-5, rtol=1e-5)
    # What the engine refuses gives NaN in that row, never another code's values.
    bad = X.copy()
    bad[[3, 7, 11, 20, 30], [1, 4, 1, 4, 1]] = [2.5, -1.0, 5.0, np.nan, np.inf]
    with pytest.raises(ValueError, match="not a category code"):
        model.predict(bad)
    out = run(tmp_path / "net.onnx", bad)["output"]
    assert sorted(np.flatnonzero(np.isnan(out).any(axis=1))) == [3, 7, 11, 20, 30]
    good = np.setdiff1d(np.arange(64), [3, 7, 11, 20, 30])
    np.testing.assert_allclose(out[good], model.predict(X[good]), atol=1e-5, rtol=1e-5)


class Scale(tc.Op):
    def __init__(self, x, out):
        tc.Op.__init__(self)
        self.x, self.out = x, out

    def forward(self):
        self.out.data = self.x.data * 2.0

    def backward(self):
        pass


class WithPythonOp(tc.Module):
    def __init__(self):
        tc.Module.__init__(self)
        self.layer = self.add_module(tc.DenseLayer(6, 3))

    def forward(self, tape, x):
        h = self.layer(tape, x)
        out = tape.alloc_tensor(h.data.shape[0], 3, False)
        self.op = Scale(h, out)
        self.op.forward()
        tape.record_op(self.op)
        return out


class PushesPythonValues(tc.Module):
    def __init__(self):
        tc.Module.__init__(self)
        self.layer = self.add_module(tc.DenseLayer(6, 3))

    def forward(self, tape, x):
        return self.layer(tape, tape.push_tensor(x.data + 1.0, False))


class ChangesInPlace(tc.Module):
    def __init__(self):
        tc.Module.__init__(self)
        self.layer = self.add_module(tc.DenseLayer(6, 3))

    def forward(self, tape, x):
        h = self.layer(tape, x)
        h.data[:] *= 2.0
        return h


@pytest.mark.parametrize(
    "make, message",
    [
        (WithPythonOp, "Python-defined op Scale"),
        (PushesPythonValues, "computes a value in Python"),
        (ChangesInPlace, "computes in Python between layers"),
    ],
    ids=["python-op", "python-values", "in-place"],
)
def test_python_computation_is_refused(tmp_path, make, message):
    model = make()
    with pytest.raises(ValueError, match=message):
        tarvok.export_onnx(model, tmp_path / "net.onnx", n_features=6)
    assert not (tmp_path / "net.onnx").exists()


@pytest.mark.parametrize(
    "make, kind",
    [(lambda: Residual(width=6, outputs=2), "add"), (lambda: TwoBranches(inputs=6), "concat")],
    ids=["residual", "concat"],
)
def test_a_model_that_joins_two_values_is_refused_or_written_right(tmp_path, make, kind):
    # Refused with the op named while the export cannot write the join, never a
    # file that computes something else.
    tc.set_seed(0)
    model = make()
    path = tmp_path / "net.onnx"
    try:
        tarvok.export_onnx(model, path, n_features=6)
    except ValueError as refusal:
        assert re.search(rf"cannot be exported to ONNX: op \d+ \({kind}\)", str(refusal))
        assert not path.exists()
        return
    X = data(40)
    np.testing.assert_allclose(run(path, X)["output"], model.predict(X), rtol=1e-5, atol=1e-5)


def test_arguments(tmp_path):
    with pytest.raises(ValueError, match="needs n_features"):
        tarvok.export_onnx(Sequential(tc.DenseLayer(2, 2)), tmp_path / "a.onnx")
    with pytest.raises(TypeError, match="not dict"):
        tarvok.export_onnx({}, tmp_path / "a.onnx")
    from sklearn import neural_network

    for name in ("MLPClassifier", "MLPRegressor"):
        with pytest.raises(
            TypeError,
            match=rf"exports tarvok's {name}, not scikit-learn's "
            rf"\(sklearn\.neural_network\.{name}\): fit tarvok\.{name}, which takes the "
            "same parameters",
        ):
            tarvok.export_onnx(getattr(neural_network, name)(), tmp_path / "a.onnx")
    assert not (tmp_path / "a.onnx").exists()
    from sklearn.exceptions import NotFittedError

    with pytest.raises(NotFittedError):
        tarvok.export_onnx(tarvok.MLPRegressor(), tmp_path / "a.onnx")


@quiet_fit
@pytest.mark.parametrize("kind", ["classifier", "regressor", "module"])
def test_input_declares_its_width(tmp_path, kind):
    # Declared as [N, None], input of the wrong width failed inside the first MatMul.
    X = data()
    path = tmp_path / "model.onnx"
    if kind == "module":
        tarvok.export_onnx(Sequential(tc.DenseLayer(6, 3)), path, n_features=6)
    else:
        make = tarvok.MLPClassifier if kind == "classifier" else tarvok.MLPRegressor
        y = (X[:, 0] > 0).astype(int)
        tarvok.export_onnx(make(hidden_layer_sizes=(4,), max_iter=5).fit(X, y), path)
    (declared,) = onnx.load(str(path)).graph.input
    dims = declared.type.tensor_type.shape.dim
    assert [(d.dim_param, d.dim_value) for d in dims] == [("N", 0), ("", 6)]
    with pytest.raises(
        Exception, match=r"(?s)invalid dimensions for input: input.*Got: 5 Expected: 6"
    ):
        run(path, data(cols=5))


def test_an_unregistered_layer_is_refused_with_what_to_do(tmp_path):
    class Unregistered(tc.Module):
        def __init__(self):
            super().__init__()
            self.first = self.add_module(tc.DenseLayer(4, 3))
            self.hidden = tc.DenseLayer(3, 2)  # not registered: not saved, not trained

        def forward(self, tape, x):
            return self.hidden(tape, self.first(tape, x))

    with pytest.warns(UserWarning, match="hidden"), pytest.raises(
        ValueError, match=r"not registered.*add_module"
    ):
        tarvok.export_onnx(Unregistered(), tmp_path / "m.onnx", n_features=4)
    assert not (tmp_path / "m.onnx").exists()


@quiet_fit
def test_a_pipeline_is_refused_with_the_way_to_export_it(tmp_path):
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    X = data()
    pipeline = make_pipeline(StandardScaler(), tarvok.MLPRegressor(max_iter=5)).fit(X, X[:, 0])
    with pytest.raises(TypeError, match=r"export its last step, export_onnx\(pipeline\[-1\]"):
        tarvok.export_onnx(pipeline, tmp_path / "pipeline.onnx")
    tarvok.export_onnx(pipeline[-1], tmp_path / "last.onnx")
    out = run(tmp_path / "last.onnx", pipeline[:-1].transform(X).astype(np.float32))
    np.testing.assert_allclose(out["variable"].ravel(), pipeline.predict(X), rtol=1e-4, atol=1e-4)


class ListsItsOutputLayerFirst(tc.Module):
    """Overrides parameters() in Python with another order."""

    def __init__(self):
        tc.Module.__init__(self)
        self.first = self.add_module(tc.DenseLayer(6, 5))
        self.relu = self.add_module(tc.ReLULayer())
        self.last = self.add_module(tc.DenseLayer(5, 2))

    def forward(self, tape, x):
        return self.last(tape, self.relu(tape, self.first(tape, x)))

    def parameters(self):
        return self.last.parameters() + self.first.parameters()


class RegistersItsLayerWhenFirstCalled(tc.Module):
    def __init__(self):
        tc.Module.__init__(self)
        self.layer = None

    def forward(self, tape, x):
        if self.layer is None:
            self.layer = self.add_module(tc.DenseLayer(x.data.shape[1], 2))
        return self.layer(tape, x)


@pytest.mark.parametrize("make", [ListsItsOutputLayerFirst, RegistersItsLayerWhenFirstCalled])
def test_the_weights_exported_are_those_the_engine_predicts_with(tmp_path, make):
    tc.set_seed(2)
    model = make()
    tarvok.export_onnx(model, tmp_path / "net.onnx", n_features=6)
    X = data(16, seed=3)
    out = run(tmp_path / "net.onnx", X)
    np.testing.assert_allclose(out["output"], model.predict(X), atol=1e-5, rtol=1e-5)
