"""Programs with steps run by their ops (dropout, the normalisations, and a
dense step without a product of its own): they train on the fused path with the
bits of the op-by-op replay at every thread count, and evaluate as the same
weights without the training-only layers."""

import re

import numpy as np
import pytest
from support.models import OpByOp, Sequential

import tarvok_core as tc


class DropoutBlock(tc.Module):
    """A residual block with dropout after each dense layer, as in a ResNet-MLP:
    the add reads the dropout's output, so it is a step of its own."""

    def __init__(self, inputs, width, p):
        tc.Module.__init__(self)
        self.stem = self.add_module(tc.DenseLayer(inputs, width))
        self.first = self.add_module(tc.DenseLayer(width, 2 * width))
        self.act = self.add_module(tc.ReLULayer())
        self.drop_first = self.add_module(tc.DropoutLayer(p))
        self.second = self.add_module(tc.DenseLayer(2 * width, width))
        self.drop_second = self.add_module(tc.DropoutLayer(p))
        self.add = self.add_module(tc.AddLayer())
        self.head = self.add_module(tc.DenseLayer(width, 3))

    def forward(self, tape, x):
        h = self.stem(tape, x)
        inner = self.drop_first(tape, self.act(tape, self.first(tape, h)))
        return self.head(tape, self.add(tape, self.drop_second(tape, self.second(tape, inner)), h))


class BatchNormBlock(tc.Module):
    """A ResNet-MLP block: batch norm first, then dense, ReLU, dropout, dense,
    dropout, plus the block's input, which the batch norm reads too."""

    def __init__(self, inputs, width, p):
        tc.Module.__init__(self)
        self.stem = self.add_module(tc.DenseLayer(inputs, width))
        self.norm = self.add_module(tc.BatchNormLayer(width))
        self.first = self.add_module(tc.DenseLayer(width, 2 * width))
        self.act = self.add_module(tc.ReLULayer())
        self.drop_first = self.add_module(tc.DropoutLayer(p))
        self.second = self.add_module(tc.DenseLayer(2 * width, width))
        self.drop_second = self.add_module(tc.DropoutLayer(p))
        self.add = self.add_module(tc.AddLayer())
        self.head = self.add_module(tc.DenseLayer(width, 3))

    def forward(self, tape, x):
        h = self.stem(tape, x)
        inner = self.drop_first(tape, self.act(tape, self.first(tape, self.norm(tape, h))))
        return self.head(tape, self.add(tape, self.drop_second(tape, self.second(tape, inner)), h))


class JoinThenActivate(tc.Module):
    """A ReLU on a concatenation: an activation no product of its own precedes."""

    def __init__(self, inputs):
        tc.Module.__init__(self)
        self.left = self.add_module(tc.DenseLayer(inputs, 70))
        self.right = self.add_module(tc.DenseLayer(inputs, 60))
        self.join = self.add_module(tc.ConcatLayer())
        self.act = self.add_module(tc.ReLULayer())
        self.head = self.add_module(tc.DenseLayer(130, 3))

    def forward(self, tape, x):
        joined = self.join(tape, self.left(tape, x), self.right(tape, x))
        return self.head(tape, self.act(tape, joined))


# Wide enough for three threads to split the products; each builder takes the
# input width.
MODELS = {
    "dropout-chain": lambda n: Sequential(
        tc.DenseLayer(n, 130), tc.ReLULayer(), tc.DropoutLayer(0.3), tc.DenseLayer(130, 3)
    ),
    "dropout-on-input": lambda n: Sequential(
        tc.DropoutLayer(0.2), tc.DenseLayer(n, 130), tc.TanhLayer(), tc.DenseLayer(130, 3)
    ),
    "dropout-residual-block": lambda n: DropoutBlock(n, 65, 0.1),
    "activation-after-join": JoinThenActivate,
    "two-activations": lambda n: Sequential(
        tc.DenseLayer(n, 130), tc.ReLULayer(), tc.SigmoidLayer(), tc.DenseLayer(130, 3)
    ),
    "batch-norm-resnet-block": lambda n: BatchNormBlock(n, 65, 0.1),
    "layer-norm-chain": lambda n: Sequential(
        tc.DenseLayer(n, 130), tc.LayerNormLayer(130), tc.TanhLayer(), tc.DenseLayer(130, 3)
    ),
    # Wide enough for a batch norm's columns to be shared between threads too.
    "batch-norm-relu-dense": lambda n: Sequential(
        tc.DenseLayer(n, 390), tc.BatchNormLayer(390), tc.ReLULayer(), tc.DenseLayer(390, 3)
    ),
}


def _running_statistics(model):
    """The running statistics of every batch norm among the model's attributes."""
    found = []
    for value in vars(model).values():
        for item in value if isinstance(value, list) else [value]:
            if isinstance(item, tc.BatchNormLayer):
                found += [item.running_mean, item.running_var]
    return found


# Embeddings: the models, and the columns of their input that hold codes.


class CodesAndNumbers(tc.Module):
    """Codes in columns 0 to 2 embedded, the numbers in the other columns encoded
    piecewise-linearly, joined, then dense layers."""

    def __init__(self, inputs):
        tc.Module.__init__(self)
        self.codes = self.add_module(tc.EmbeddingLayer(10, 32, columns=[0, 1, 2]))
        edges = [np.linspace(-2.0, 2.0, 5, dtype=np.float32)] * (inputs - 3)
        self.numbers = self.add_module(
            tc.PiecewiseLinearEmbeddingLayer(edges, columns=list(range(3, inputs)))
        )
        self.join = self.add_module(tc.ConcatLayer())
        self.hidden = self.add_module(tc.DenseLayer(96 + 4 * (inputs - 3), 130))
        self.act = self.add_module(tc.ReLULayer())
        self.head = self.add_module(tc.DenseLayer(130, 3))

    def forward(self, tape, x):
        joined = self.join(tape, self.codes(tape, x), self.numbers(tape, x))
        return self.head(tape, self.act(tape, self.hidden(tape, joined)))


# Each embedding at least 512 wide, so that compiled inference shares its columns
# out to three threads on a few rows, and in shares that split a feature's columns.
EMBEDDING_MODELS = {
    "embedding-then-dense": lambda n: Sequential(
        tc.EmbeddingLayer(10, 5), tc.DenseLayer(5 * n, 130), tc.DenseLayer(130, 3)
    ),
    "periodic-then-dense-relu": lambda n: Sequential(
        tc.PeriodicEmbeddingLayer(n, 3, 0.5),
        tc.DenseLayer(6 * n, 130),
        tc.ReLULayer(),
        tc.DenseLayer(130, 3),
    ),
    "piecewise-linear-then-dense": lambda n: Sequential(
        tc.PiecewiseLinearEmbeddingLayer([np.linspace(-1.5, 1.5, 5, dtype=np.float32)] * n),
        tc.DenseLayer(4 * n, 130),
        tc.DenseLayer(130, 3),
    ),
    "codes-and-numbers": CodesAndNumbers,
}
MODELS.update(EMBEDDING_MODELS)
# Per model: the input columns holding codes of 10 categories.
CODE_COLUMNS = {"embedding-then-dense": slice(None), "codes-and-numbers": slice(0, 3)}


def _with_codes(name, X, seed=0):
    if name in CODE_COLUMNS:
        X = X.copy()
        columns = X[:, CODE_COLUMNS[name]]
        X[:, CODE_COLUMNS[name]] = np.random.default_rng(seed).integers(0, 10, columns.shape)
    return X


def _train(name, op_by_op, threads):
    tc.set_num_threads(threads)
    tc.set_seed(1)
    model = MODELS[name](130)
    trained = OpByOp(model) if op_by_op else model
    rng = np.random.default_rng(0)
    X = rng.normal(size=(600, 130)).astype(np.float32)
    Y = rng.normal(size=(600, 3)).astype(np.float32)
    X = _with_codes(name, X)
    # 600 rows in batches of 257: the last is short, and a share of three
    # threads starts inside a register panel.
    train = tc.DataLoader(X, Y, 257)
    validation = tc.DataLoader(X[:100], Y[:100], 100, shuffle=False)
    graph = tc.JITGraph(trained, tc.Adam(0.01), tc.MSELoss(), tc.L2Regularizer(1e-3))
    graph.trace_batch(train)
    graph.fast_fit(train, validation, epochs=3, verbose=False)
    weights = [p.data.copy() for p in model.parameters()] + _running_statistics(model)
    return graph, model, weights, graph.history


@pytest.mark.parametrize("name", sorted(MODELS))
def test_steps_run_by_their_ops_train_fused_with_the_op_by_op_bits(threads, name):
    graph, _, reference, history = _train(name, op_by_op=True, threads=1)
    assert graph.describe()["path"] == "ops"
    for count in (1, 3, 5):
        graph, _, weights, fused_history = _train(name, op_by_op=False, threads=count)
        described = graph.describe()
        assert described["path"] == "fused", described["reason"]
        assert described["steps_by_ops"] == []
        assert fused_history == history
        for got, want in zip(weights, reference):
            assert got.tobytes() == want.tobytes(), f"{count} threads"


def test_dropout_is_a_step_of_its_own_that_every_evaluating_runtime_skips():
    tc.set_seed(0)
    first, second = tc.DenseLayer(6, 40), tc.DenseLayer(40, 2)
    dropped = Sequential(first, tc.ReLULayer(), tc.DropoutLayer(0.5), second)
    plain = Sequential(first, tc.ReLULayer(), second)
    rng = np.random.default_rng(0)
    X = rng.normal(size=(50, 6)).astype(np.float32)
    Y = rng.normal(size=(50, 2)).astype(np.float32)

    inference = tc.InferenceGraph(dropped)
    steps = inference.lower(X)["steps"]
    assert [s["kind"] for s in steps] == ["dense", "dropout", "dense"]
    assert steps[1]["onnx_operator"] == "Dropout"
    want = plain.predict(X)
    np.testing.assert_array_equal(dropped.predict(X), want)
    np.testing.assert_array_equal(inference.predict(X), want)

    graph = tc.JITGraph(dropped, tc.SGD(0.0), tc.MSELoss())
    reference = tc.JITGraph(plain, tc.SGD(0.0), tc.MSELoss())
    for g in (graph, reference):
        g.trace_batch(tc.DataLoader(X, Y, 10, shuffle=False))

    def validation():
        return tc.DataLoader(X, Y, 10, shuffle=False)

    plain_loss = reference.evaluate(validation())
    assert graph.evaluate(validation()) == plain_loss
    # fast_fit validates with dropout off: a rate of 0 leaves the weights as they
    # are, so every epoch's validation loss is the plain model's.
    graph.fast_fit(tc.DataLoader(X, Y, 10), validation(), epochs=2, verbose=False)
    assert graph.history["val_loss"] == [plain_loss] * 2


# Embeddings in the evaluating runtimes.


@pytest.mark.parametrize("name", sorted(EMBEDDING_MODELS))
def test_embeddings_predict_in_compiled_inference_as_the_model_does(threads, name):
    tc.set_seed(2)
    model = EMBEDDING_MODELS[name](130)
    X = _with_codes(name, np.random.default_rng(3).normal(size=(700, 130)).astype(np.float32))
    tc.set_num_threads(1)
    want = tc.InferenceGraph(model).predict(X)
    np.testing.assert_allclose(want, model.predict(X), rtol=1e-5, atol=1e-5)
    for count in (1, 3, 5):
        tc.set_num_threads(count)
        graph = tc.InferenceGraph(model)
        assert graph.lower(X)["compiled"]
        # A few rows share each step's columns out to the threads; many share rows:
        # each row's values are its own either way.
        for rows in (1, 5, 8, 9, 700):
            assert graph.predict(X[:rows]).tobytes() == want[:rows].tobytes(), (count, rows)


def test_a_code_out_of_the_table_is_named_alike_at_every_thread_count(threads):
    tc.set_seed(2)
    model = CodesAndNumbers(130)
    X = _with_codes("codes-and-numbers", np.random.default_rng(4).normal(size=(3000, 130)))
    X = X.astype(np.float32)
    X[2900, 0] = 10.0
    X[1203, 2] = -3.0  # the first, in another thread's share of the rows
    message = (
        "EmbeddingLayer: the input holds -3 at row 1203, column 2, which is not a category "
        "code (an integer from 0 to 9)."
    )
    for count in (1, 3, 5):
        tc.set_num_threads(count)
        graph = tc.InferenceGraph(model)
        for rows in (slice(None), slice(1200, 1205)):
            named = message.replace("1203", "1203" if rows.start is None else "3")
            with pytest.raises(ValueError, match=f"^{re.escape(named)}$"):
                graph.predict(X[rows])
