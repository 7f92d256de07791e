"""Programs with joins: residual adds and concatenations lower into steps that
read two values, train on the fused path, and give the bits of the op-by-op
replay at every thread count, a value read by several steps included."""

import numpy as np
import pytest
from support.models import OpByOp, Residual, Sequential, TwoBranches

import tarvok_core as tc


class Shared(tc.Module):
    """One hidden value read by three steps: two dense heads and the add of
    their outputs, then a concatenation with the hidden value itself."""

    def __init__(self, inputs, width):
        tc.Module.__init__(self)
        self.stem = self.add_module(tc.DenseLayer(inputs, width))
        self.act = self.add_module(tc.TanhLayer())
        self.left = self.add_module(tc.DenseLayer(width, width))
        self.right = self.add_module(tc.DenseLayer(width, width))
        self.add = self.add_module(tc.AddLayer())
        self.join = self.add_module(tc.ConcatLayer())
        self.head = self.add_module(tc.DenseLayer(2 * width, 3))

    def forward(self, tape, x):
        h = self.act(tape, self.stem(tape, x))
        both = self.add(tape, self.left(tape, h), self.right(tape, h))
        return self.head(tape, self.join(tape, both, h))


class Doubled(tc.Module):
    """A value added to itself: both of the add's gradients land in one tensor."""

    def __init__(self, inputs):
        tc.Module.__init__(self)
        self.stem = self.add_module(tc.DenseLayer(inputs, 130))
        self.add = self.add_module(tc.AddLayer())
        self.head = self.add_module(tc.DenseLayer(130, 3))

    def forward(self, tape, x):
        h = self.stem(tape, x)
        return self.head(tape, self.add(tape, h, h))


# Wide enough for three threads to split the products; each builder takes the
# input width.
MODELS = {
    "residual-block": lambda n: Sequential(tc.DenseLayer(n, 130), Residual(130, 3)),
    "residual-on-input": lambda n: Residual(n, 3, stem=False),
    "two-branches": lambda n: TwoBranches(n, 130, 67, 3),
    "shared-value": lambda n: Shared(n, 130),
    "value-added-to-itself": Doubled,
}


def _train(name, op_by_op, threads):
    tc.set_num_threads(threads)
    tc.set_seed(1)
    model = MODELS[name](130)
    trained = OpByOp(model) if op_by_op else model
    rng = np.random.default_rng(0)
    X = rng.normal(size=(600, 130)).astype(np.float32)
    Y = rng.normal(size=(600, 3)).astype(np.float32)
    # 600 rows in batches of 257: the last is short, and a share of three
    # threads starts inside a register panel.
    train = tc.DataLoader(X, Y, 257)
    validation = tc.DataLoader(X[:100], Y[:100], 100, shuffle=False)
    graph = tc.JITGraph(trained, tc.Adam(0.01), tc.MSELoss(), tc.L2Regularizer(1e-3))
    graph.trace_batch(train)
    graph.fast_fit(train, validation, epochs=3, verbose=False)
    return graph, model, [p.data.copy() for p in model.parameters()], graph.history


@pytest.mark.parametrize("name", sorted(MODELS))
def test_joins_train_fused_with_the_bits_of_the_op_by_op_replay(threads, name):
    graph, _, reference, history = _train(name, op_by_op=True, threads=1)
    assert graph.describe()["path"] == "ops"
    for count in (1, 3):
        graph, _, weights, fused_history = _train(name, op_by_op=False, threads=count)
        described = graph.describe()
        assert described["path"] == "fused", described["reason"]
        assert described["steps_by_ops"] == []
        assert fused_history == history
        for got, want in zip(weights, reference):
            assert got.tobytes() == want.tobytes(), f"{count} threads"


def test_a_residual_add_fuses_into_the_dense_step_before_it():
    tc.set_seed(0)
    model = Residual(8, 2)
    X = np.random.default_rng(0).normal(size=(20, 8)).astype(np.float32)
    inference = tc.InferenceGraph(model)
    steps = inference.lower(X)["steps"]
    # stem, block's first dense with its ReLU, its second dense with the add,
    # the head: the add reads the stem's output.
    assert [(s["kind"], s["activation"]) for s in steps] == [
        ("dense", None),
        ("dense", "relu"),
        ("dense", None),
        ("dense", None),
    ]
    assert steps[2]["other"] == steps[0]["output"]
    assert [s["other"] for s in (steps[0], steps[1], steps[3])] == [None] * 3
    np.testing.assert_array_equal(inference.predict(X), model.predict(X))


def test_a_concatenation_is_a_step_of_its_own():
    tc.set_seed(0)
    model = TwoBranches(5, 3, 2, 2)
    X = np.random.default_rng(0).normal(size=(20, 5)).astype(np.float32)
    steps = tc.InferenceGraph(model).lower(X)["steps"]
    assert [s["kind"] for s in steps] == ["dense", "dense", "concat", "dense"]
    assert (steps[2]["input"], steps[2]["other"]) == (steps[0]["output"], steps[1]["output"])
    assert steps[2]["output_width"] == 5


class HoldsInner(tc.Module):
    """Keeps the dense output the residual add reads, so Python can still see it."""

    def __init__(self):
        tc.Module.__init__(self)
        self.stem = self.add_module(tc.DenseLayer(6, 8))
        self.second = self.add_module(tc.DenseLayer(8, 8))
        self.add = self.add_module(tc.AddLayer())
        self.head = self.add_module(tc.DenseLayer(8, 2))

    def forward(self, tape, x):
        h = self.stem(tape, x)
        self.kept = self.second(tape, h)
        return self.head(tape, self.add(tape, self.kept, h))


def test_a_step_whose_inner_value_python_holds_runs_its_ops():
    X = np.random.default_rng(0).normal(size=(40, 6)).astype(np.float32)
    Y = np.random.default_rng(1).normal(size=(40, 2)).astype(np.float32)
    runs = {}
    for run in ("held", "released", "op-by-op"):
        tc.set_seed(0)
        model = HoldsInner()
        graph = tc.JITGraph(
            model if run != "op-by-op" else OpByOp(model), tc.SGD(0.05), tc.MSELoss()
        )
        train = tc.DataLoader(X, Y, 16, shuffle=False)
        graph.trace_batch(train)
        if run == "released":
            del model.kept
        graph.fast_loop(train)
        described = graph.describe()
        if run != "op-by-op":
            assert described["path"] == "fused"
            assert (described["steps_by_ops"] != []) == (run == "held")
        runs[run] = model
    # The product's value before the add, and its gradient, as the ops leave them.
    for field in ("data", "grad"):
        held = getattr(runs["held"].kept, field)
        assert held.tobytes() == getattr(runs["op-by-op"].kept, field).tobytes()
    for run in ("released", "op-by-op"):
        for got, want in zip(runs[run].parameters(), runs["held"].parameters()):
            assert got.data.tobytes() == want.data.tobytes()
