"""JITGraph construction, tracing and replay (trace_batch, fast_loop, evaluate).

The reference arithmetic below is plain NumPy in float64: a dense layer computes
X @ W + b, MSELoss is sum((P - T)**2) / rows with gradient 2 * (P - T) / rows, the
L2 penalty is 0.5 * l2 * sum(w**2) with gradient l2 * w, and SGD subtracts
learning_rate * grad.
"""

import numpy as np
import pytest

import tarvok_core as tc

NOT_TRACED = "not been traced"

X10 = (np.arange(30, dtype=np.float32).reshape(10, 3) % 7 - 3.0) / 4.0
Y10 = (np.arange(20, dtype=np.float32).reshape(10, 2) % 5 - 2.0) / 3.0


def loader(X=X10, y=Y10, batch_size=4, drop_last=False):
    return tc.DataLoader(X, y, batch_size, shuffle=False, drop_last=drop_last)


def dense_weights(layer):
    return [layer.get_weights().astype(np.float64), layer.get_bias().astype(np.float64)]


def reference_batch(params, X, T, l2):
    """Loss (with penalty) and gradients of a dense layer + MSELoss on one batch."""
    W, b = params
    X = X.astype(np.float64)
    diff = X @ W + b - T
    rows = X.shape[0]
    loss = (diff**2).sum() / rows
    G = 2.0 * diff / rows
    grads = [X.T @ G, G.sum(axis=0, keepdims=True)]
    if l2:
        loss += 0.5 * l2 * sum((p**2).sum() for p in params)
        grads = [g + l2 * p for g, p in zip(grads, params)]
    return loss, grads


def sgd(params, grads, lr):
    return [p - lr * g for p, g in zip(params, grads)]


def sgd_undo(params, grads, lr):
    return [p + lr * g for p, g in zip(params, grads)]


def assert_params(layer, expected):
    got = dense_weights(layer)
    for g, e in zip(got, expected):
        np.testing.assert_allclose(g, e, rtol=1e-5, atol=1e-6)


class Square(tc.Op):
    """out = inp ** 2, written through the NumPy views of the tape tensors."""

    def __init__(self, inp, out):
        tc.Op.__init__(self)
        self.inp = inp
        self.out = out

    def forward(self):
        self.out.data = self.inp.data**2

    def backward(self):
        g = self.inp.grad
        g += 2.0 * self.inp.data * self.out.grad


class DenseThen(tc.Module):
    """A dense layer followed by a Python-defined op built by `make_op(inp, out)`."""

    def __init__(self, n_in, n_out, make_op):
        tc.Module.__init__(self)
        self.dense = self.add_module(tc.DenseLayer(n_in, n_out))
        self.make_op = make_op
        self.forward_calls = 0

    def forward(self, tape, x):
        self.forward_calls += 1
        h = self.dense(tape, x)
        out = tape.alloc_tensor(h.data.shape[0], h.data.shape[1], True)
        op = self.make_op(h, out)
        op.forward()
        tape.record_op(op)
        # Replays find the Python overrides only while the op object is alive.
        self.op = op
        return out


# ---------------------------------------------------------------- construction


@pytest.mark.parametrize("missing", ["model", "optimizer", "loss_fn"])
def test_construction_refuses_none_components(missing):
    parts = {"model": tc.DenseLayer(3, 2), "optimizer": tc.SGD(), "loss_fn": tc.MSELoss()}
    parts[missing] = None
    with pytest.raises(TypeError, match=missing):
        tc.JITGraph(**parts)


def test_none_regularizer_means_no_penalty():
    tc.set_seed(11)
    layer = tc.DenseLayer(3, 2)
    start = dense_weights(layer)
    graph = tc.JITGraph(layer, tc.SGD(0.1), tc.MSELoss(), regularizer=None)
    loss = graph.trace_batch(loader())
    expected_loss, grads = reference_batch(start, X10[:4], Y10[:4], l2=0.0)
    assert loss == pytest.approx(expected_loss, rel=1e-5)
    assert_params(layer, sgd(start, grads, 0.1))


@pytest.mark.parametrize(
    "method, call",
    [
        ("trace_batch", lambda g: g.trace_batch(None)),
        ("fast_loop", lambda g: g.fast_loop(None)),
        ("evaluate", lambda g: g.evaluate(None)),
        ("fast_fit", lambda g: g.fast_fit(None, epochs=1, verbose=False)),
    ],
)
def test_none_dataloader_is_refused_by_the_binding(method, call):
    layer = tc.DenseLayer(3, 2)
    graph = tc.JITGraph(layer, tc.SGD(0.1), tc.MSELoss())
    graph.trace_batch(loader())
    before = dense_weights(layer)
    message = f"^JITGraph\\.{method}: dataloader must be a DataLoader, not None\\.$"
    with pytest.raises(RuntimeError, match=message):
        call(graph)
    assert_params(layer, before)


@pytest.mark.parametrize(
    "argument, kind",
    [("model", "a Layer"), ("optimizer", "an Optimizer"), ("loss_fn", "a Loss")],
)
def test_none_graph_part_names_the_argument(argument, kind):
    parts = {"model": tc.DenseLayer(3, 2), "optimizer": tc.SGD(), "loss_fn": tc.MSELoss()}
    parts[argument] = None
    with pytest.raises(TypeError, match=f"^JITGraph: {argument} must be {kind}, not None\\.$"):
        tc.JITGraph(**parts)


# ---------------------------------------------------------------- untraced graphs

REPLAYS = [
    pytest.param(lambda g, dl: g.fast_loop(dl), id="fast_loop"),
    pytest.param(lambda g, dl: g.evaluate(dl), id="evaluate"),
    pytest.param(lambda g, dl: g.fast_fit(dl, epochs=2, verbose=False), id="fast_fit"),
]


@pytest.mark.parametrize("replay", REPLAYS)
def test_replay_of_a_never_traced_graph_is_refused(replay):
    layer = tc.DenseLayer(3, 2)
    before = dense_weights(layer)
    graph = tc.JITGraph(layer, tc.SGD(0.1), tc.MSELoss())
    with pytest.raises(RuntimeError, match=NOT_TRACED):
        replay(graph, loader())
    assert_params(layer, before)


@pytest.mark.parametrize(
    "batchless",
    [
        lambda: loader(X10[:0], Y10[:0]),
        lambda: loader(X10[:3], Y10[:3], batch_size=4, drop_last=True),
    ],
    ids=["empty", "drop_last-short"],
)
def test_trace_without_a_batch_returns_zero_and_changes_nothing(batchless):
    layer = tc.DenseLayer(3, 2)
    start = dense_weights(layer)
    graph = tc.JITGraph(layer, tc.SGD(0.1), tc.MSELoss())

    assert graph.trace_batch(batchless()) == 0.0
    assert_params(layer, start)
    with pytest.raises(RuntimeError, match=NOT_TRACED):
        graph.fast_loop(loader())

    # On a traced graph the earlier trace stays in force.
    graph.trace_batch(loader())
    traced = dense_weights(layer)
    assert graph.trace_batch(batchless()) == 0.0
    assert_params(layer, traced)
    assert graph.fast_loop(loader())[1] == 3


# ---------------------------------------------------------------- tracing


@pytest.mark.parametrize("l2", [0.0, 0.25])
def test_trace_returns_loss_with_penalty_and_takes_one_sgd_step(l2):
    tc.set_seed(5)
    layer = tc.DenseLayer(3, 2)
    start = dense_weights(layer)
    regularizer = tc.L2Regularizer(l2) if l2 else None
    graph = tc.JITGraph(layer, tc.SGD(0.2), tc.MSELoss(), regularizer)

    loss = graph.trace_batch(loader())

    # The penalty is taken on the weights before the update.
    expected_loss, grads = reference_batch(start, X10[:4], Y10[:4], l2)
    assert loss == pytest.approx(expected_loss, rel=1e-5)
    assert_params(layer, sgd(start, grads, 0.2))


def test_trace_consumes_one_batch_and_fast_loop_replays_the_rest():
    tc.set_seed(6)
    layer = tc.DenseLayer(3, 2)
    params = dense_weights(layer)
    graph = tc.JITGraph(layer, tc.SGD(0.1), tc.MSELoss(), tc.L2Regularizer(0.05))
    dl = loader()

    graph.trace_batch(dl)
    total, count = graph.fast_loop(dl)

    # Batches of 4, 4 and 2 rows: the trace trains on the first one, the replay on
    # the other two (the 2-row batch resizes the traced tensors).
    expected_total = 0.0
    for i, (lo, hi) in enumerate([(0, 4), (4, 8), (8, 10)]):
        loss, grads = reference_batch(params, X10[lo:hi], Y10[lo:hi], 0.05)
        params = sgd(params, grads, 0.1)
        if i > 0:
            expected_total += loss
    assert count == 2
    assert total == pytest.approx(expected_total, rel=1e-5)
    assert_params(layer, params)

    # The loader is exhausted until it is reset.
    assert graph.fast_loop(dl) == (0.0, 0)
    assert graph.evaluate(dl) == 0.0
    assert_params(layer, params)

    # After a reset the 4-row batches work again on the resized tensors.
    dl.reset()
    _, count = graph.fast_loop(dl)
    assert count == 3


def test_retrace_adds_the_gradients_left_by_the_last_replay():
    tc.set_seed(8)
    layer = tc.DenseLayer(3, 2)
    graph = tc.JITGraph(layer, tc.SGD(0.1), tc.MSELoss())
    dl = loader()
    graph.trace_batch(dl)
    graph.fast_loop(dl)
    stale = [np.array(t.grad, dtype=np.float64) for t in layer.parameters()]
    params = dense_weights(layer)

    # The replay clears gradients before each batch, so what is left is exactly the
    # gradient of the last (2-row) batch.
    _, last_grads = reference_batch(sgd_undo(params, stale, 0.1), X10[8:], Y10[8:], 0.0)
    for s, g in zip(stale, last_grads):
        np.testing.assert_allclose(s, g, rtol=1e-5, atol=1e-6)

    dl.reset()
    graph.trace_batch(dl)
    _, grads = reference_batch(params, X10[:4], Y10[:4], 0.0)
    assert_params(layer, sgd(params, [g + s for g, s in zip(grads, stale)], 0.1))


def test_model_forward_runs_only_while_tracing():
    tc.set_seed(9)
    model = DenseThen(3, 2, Square)
    graph = tc.JITGraph(model, tc.SGD(0.01), tc.MSELoss())
    dl = loader()
    graph.trace_batch(dl)
    graph.fast_loop(dl)
    dl.reset()
    graph.evaluate(dl)
    graph.fast_fit(dl, epochs=2, verbose=False)
    assert model.forward_calls == 1
    dl.reset()
    graph.trace_batch(dl)
    assert model.forward_calls == 2


class Identity(tc.Op):
    """out = inp, in Python: not part of a plain dense chain."""

    def __init__(self, inp, out):
        tc.Op.__init__(self)
        self.inp = inp
        self.out = out

    def forward(self):
        self.out.data = self.inp.data
        if self.out.grad.shape != self.inp.data.shape:  # a batch of another size
            self.out.grad = np.zeros_like(self.inp.data)

    def backward(self):
        g = self.inp.grad
        g += self.out.grad


class HiddenChain(tc.Module):
    """Dense, activation, dense; with `opaque`, a Python identity op after the
    activation changes no value but makes the graph replay the ops one by one."""

    def __init__(self, activation, opaque):
        tc.Module.__init__(self)
        tc.set_seed(12)
        self.first = self.add_module(tc.DenseLayer(5, 24))
        self.act = self.add_module(activation())
        self.last = self.add_module(tc.DenseLayer(24, 3))
        self.opaque = opaque

    def forward(self, tape, x):
        self.input = x
        h = self.hidden = self.act(tape, self.first(tape, x))
        if self.opaque:
            out = tape.alloc_tensor(h.data.shape[0], h.data.shape[1], True)
            self.op = Identity(h, out)
            self.op.forward()
            tape.record_op(self.op)
            h = out
        return self.last(tape, h)


@pytest.mark.parametrize(
    "activation",
    [
        tc.ReLULayer,
        lambda: tc.LeakyReLULayer(0.1),
        tc.TanhLayer,
        tc.SigmoidLayer,
        tc.GELULayer,
        tc.SiLULayer,
    ],
    ids=["relu", "leaky_relu", "tanh", "sigmoid", "gelu", "silu"],
)
@pytest.mark.parametrize("weighted", [False, True], ids=["plain", "weighted"])
def test_dense_chains_train_bit_for_bit_as_their_recorded_ops(activation, weighted):
    rng = np.random.default_rng(5)
    X = rng.normal(size=(50, 5)).astype(np.float32)
    Y = np.eye(3, dtype=np.float32)[rng.integers(0, 3, 50)]
    sw = rng.uniform(0.5, 2.0, 50).astype(np.float32) if weighted else None
    results = []
    for opaque in (False, True):
        model = HiddenChain(activation, opaque)
        graph = tc.JITGraph(
            model, tc.Adam(0.05), tc.SoftmaxCrossEntropyLoss(), tc.L2Regularizer(1e-3)
        )
        # 16-row batches and a last one of 2 rows.
        dl = tc.DataLoader(X, Y, 16, shuffle=False, sample_weight=sw)
        graph.trace_batch(dl)
        graph.fast_loop(dl)
        graph.fast_fit(dl, epochs=3, verbose=False)
        dl.reset()
        results.append(([p.data.copy() for p in model.parameters()], graph.evaluate(dl)))
    (chained, chained_loss), (replayed, replayed_loss) = results
    assert chained_loss == replayed_loss
    for a, b in zip(chained, replayed):
        np.testing.assert_array_equal(a, b)


def test_an_input_given_a_gradient_from_python_receives_it():
    model = HiddenChain(tc.ReLULayer, opaque=False)
    graph = tc.JITGraph(model, tc.SGD(0.1), tc.SoftmaxCrossEntropyLoss())
    X = np.random.default_rng(3).normal(size=(16, 5)).astype(np.float32)
    dl = tc.DataLoader(X, np.eye(3, dtype=np.float32)[np.arange(16) % 3], 16, shuffle=False)
    graph.trace_batch(dl)
    model.input.requires_grad = True
    model.input.grad = np.zeros_like(X)
    dl.reset()
    graph.fast_loop(dl)
    assert model.input.grad.shape == X.shape and np.abs(model.input.grad).sum() > 0


def test_a_hidden_gradient_reshaped_from_python_is_reported():
    model = HiddenChain(tc.ReLULayer, opaque=False)
    graph = tc.JITGraph(model, tc.SGD(0.1), tc.SoftmaxCrossEntropyLoss())
    X = np.ones((32, 5), np.float32)
    dl = tc.DataLoader(X, np.eye(3, dtype=np.float32)[np.arange(32) % 3], 16, shuffle=False)
    graph.trace_batch(dl)
    # The traced tensors stay reachable from Python; a gradient of the wrong shape
    # must not be written past its end.
    model.hidden.grad = np.zeros((2, 2), np.float32)
    with pytest.raises(RuntimeError, match=r"gradient .* has shape \(2, 2\)"):
        graph.fast_loop(dl)


# ---------------------------------------------------------------- evaluate


# ---------------------------------------------------------------- shared optimizers

SHARED_OPTIMIZER = "the optimizer has been bound to other parameters since this graph was traced"
TRAINING_CALLS = {
    "fast_loop": lambda g, dl: g.fast_loop(dl),
    "fast_fit": lambda g, dl: g.fast_fit(dl, epochs=2, verbose=False),
}


@pytest.mark.parametrize("call", sorted(TRAINING_CALLS))
def test_an_optimizer_taken_over_by_another_graph_is_refused(call):
    # The second trace binds the one optimizer to the second model's parameters:
    # replaying the first graph would step those with the first graph's gradients.
    train = TRAINING_CALLS[call]
    first, second = tc.DenseLayer(3, 2), tc.DenseLayer(3, 2)
    optimizer = tc.Adam(0.1)
    graphs = [tc.JITGraph(layer, optimizer, tc.MSELoss()) for layer in (first, second)]
    for graph in graphs:
        graph.trace_batch(loader())
    before = [dense_weights(first), dense_weights(second)]
    steps = optimizer.get_state()[0]
    with pytest.raises(
        RuntimeError,
        match=f"^JITGraph\\.{call}: {SHARED_OPTIMIZER} .*Give each JITGraph an optimizer of its "
        "own, or call trace_batch on this graph again",
    ):
        train(graphs[0], loader())
    for layer, weights in zip((first, second), before):
        for got, want in zip(dense_weights(layer), weights):
            np.testing.assert_array_equal(got, want)
    assert optimizer.get_state()[0] == steps
    graphs[0].evaluate(loader())  # takes no step, so needs no optimizer of its own
    # A new trace takes the optimizer back, and the other graph is refused instead.
    graphs[0].trace_batch(loader())
    train(graphs[0], loader())
    assert not np.array_equal(dense_weights(first)[0], before[0][0])
    with pytest.raises(RuntimeError, match=SHARED_OPTIMIZER):
        train(graphs[1], loader())


def test_graphs_of_one_model_may_share_an_optimizer():
    # Bound to the same parameters, the optimizer steps what either graph computed
    # the gradients of: two graphs train as one graph traced twice does.
    trained = []
    for graph_count in (1, 2):
        tc.set_seed(10)
        layer = tc.DenseLayer(3, 2)
        optimizer = tc.SGD(0.1)
        graphs = [tc.JITGraph(layer, optimizer, tc.MSELoss()) for _ in range(graph_count)]
        graphs[0].trace_batch(loader())
        graphs[-1].trace_batch(loader())
        graphs[0].fast_loop(loader())
        trained.append(dense_weights(layer))
    for got, want in zip(*trained):
        np.testing.assert_array_equal(got, want)


def test_evaluate_averages_batch_losses_without_updating():
    tc.set_seed(10)
    layer = tc.DenseLayer(3, 2)
    graph = tc.JITGraph(layer, tc.SGD(0.3), tc.MSELoss(), tc.L2Regularizer(0.5))
    graph.trace_batch(loader())
    params = dense_weights(layer)
    dl = loader()

    result = graph.evaluate(dl)

    # The mean is over the three batches (4, 4 and 2 rows), not over the rows.
    losses = [
        reference_batch(params, X10[lo:hi], Y10[lo:hi], 0.5)[0]
        for lo, hi in [(0, 4), (4, 8), (8, 10)]
    ]
    assert result == pytest.approx(sum(losses) / 3, rel=1e-5)
    np.testing.assert_array_equal(layer.get_weights(), params[0].astype(np.float32))
    np.testing.assert_array_equal(layer.get_bias(), params[1].astype(np.float32))
    assert graph.evaluate(dl) == 0.0


# ---------------------------------------------------------------- failed traces


class Flaky(tc.Module):
    def __init__(self):
        tc.Module.__init__(self)
        self.dense = self.add_module(tc.DenseLayer(3, 2))
        self.fail = False

    def forward(self, tape, x):
        out = self.dense(tape, x)
        if self.fail:
            raise KeyError("forward refused")
        return out


@pytest.mark.parametrize("traced_before", [False, True])
def test_trace_failing_in_forward_leaves_graph_untraced(traced_before):
    model = Flaky()
    graph = tc.JITGraph(model, tc.SGD(0.1), tc.MSELoss())
    if traced_before:
        graph.trace_batch(loader())
    dl = loader()
    model.fail = True
    with pytest.raises(KeyError, match="forward refused"):
        graph.trace_batch(dl)
    for replay in REPLAYS:
        with pytest.raises(RuntimeError, match=NOT_TRACED):
            replay.values[0](graph, loader())

    # The failed trace still took the first batch: the next trace takes the second
    # and leaves only the 2-row batch for fast_loop.
    model.fail = False
    graph.trace_batch(dl)
    assert graph.fast_loop(dl)[1] == 1


def test_trace_failing_in_the_loss_leaves_a_complete_trace():
    layer = tc.DenseLayer(3, 2)
    graph = tc.JITGraph(layer, tc.SGD(0.1), tc.MSELoss())
    wrong_targets = loader(y=np.zeros((10, 3), np.float32))
    with pytest.raises(RuntimeError, match="MSELoss"):
        graph.trace_batch(wrong_targets)
    before = dense_weights(layer)
    assert graph.fast_loop(loader())[1] == 3
    assert not np.allclose(dense_weights(layer)[0], before[0])


# ---------------------------------------------------------------- Python-defined ops


def test_python_op_is_replayed_like_the_equivalent_numpy_computation():
    tc.set_seed(12)
    model = DenseThen(3, 2, Square)
    params = dense_weights(model.dense)
    graph = tc.JITGraph(model, tc.SGD(0.05), tc.MSELoss())
    dl = loader()
    first = graph.trace_batch(dl)
    total, count = graph.fast_loop(dl)

    losses = []
    for lo, hi in [(0, 4), (4, 8), (8, 10)]:
        W, b = params
        X = X10[lo:hi].astype(np.float64)
        h = X @ W + b
        diff = h**2 - Y10[lo:hi]
        rows = hi - lo
        losses.append((diff**2).sum() / rows)
        dh = 2.0 * diff / rows * 2.0 * h
        params = sgd(params, [X.T @ dh, dh.sum(axis=0, keepdims=True)], 0.05)
    assert first == pytest.approx(losses[0], rel=1e-5)
    assert count == 2
    assert total == pytest.approx(losses[1] + losses[2], rel=1e-5)
    assert_params(model.dense, params)


class OpFailure(ValueError):
    pass


class Failing(tc.Op):
    """Identity op that raises in `phase` once `armed` is set."""

    def __init__(self, inp, out, phase):
        tc.Op.__init__(self)
        self.inp, self.out, self.phase = inp, out, phase
        self.armed = False

    def forward(self):
        if self.armed and self.phase == "forward":
            raise OpFailure("bad forward", 17)
        self.out.data = self.inp.data

    def backward(self):
        if self.armed and self.phase == "backward":
            raise OpFailure("bad backward", 17)
        g = self.inp.grad
        g += self.out.grad


@pytest.mark.parametrize(
    "phase, call",
    [
        ("forward", lambda g, dl: g.fast_loop(dl)),
        ("backward", lambda g, dl: g.fast_loop(dl)),
        ("forward", lambda g, dl: g.evaluate(dl)),
        ("forward", lambda g, dl: g.fast_fit(dl, epochs=3, verbose=False)),
        ("backward", lambda g, dl: g.fast_fit(dl, epochs=3, verbose=False)),
    ],
    ids=[
        "fast_loop-forward",
        "fast_loop-backward",
        "evaluate",
        "fast_fit-forward",
        "fast_fit-backward",
    ],
)
def test_python_exception_reaches_the_caller_unchanged(phase, call):
    model = DenseThen(3, 2, lambda h, out: Failing(h, out, phase))
    graph = tc.JITGraph(model, tc.SGD(0.1), tc.MSELoss())
    dl = loader()
    graph.trace_batch(dl)
    model.op.armed = True
    with pytest.raises(OpFailure) as excinfo:
        call(graph, dl)
    assert type(excinfo.value) is OpFailure
    assert excinfo.value.args == ("bad " + phase, 17)
