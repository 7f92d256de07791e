"""InferenceGraph: traced once, replayed natively; rows computed on their own."""

import threading

import numpy as np
import pytest
from support.models import Sequential
from support.process import run_python

import tarvok_core as tc


class Counting(tc.Module):
    """Dense layers with an activation between them; counts its forward calls."""

    def __init__(self, widths, activation=tc.ReLULayer):
        tc.Module.__init__(self)
        self.steps = []
        for i, (a, b) in enumerate(zip(widths, widths[1:])):
            self.steps.append(self.add_module(tc.DenseLayer(a, b)))
            if i < len(widths) - 2:
                self.steps.append(self.add_module(activation()))
        self.calls = 0

    def forward(self, tape, x):
        self.calls += 1
        for step in self.steps:
            x = step(tape, x)
        return x


class Scale(tc.Op):
    """out = factor * x, written in Python."""

    def __init__(self, x, out, factor):
        tc.Op.__init__(self)
        self.x, self.out, self.factor = x, out, factor
        self.forwards = 0

    def forward(self):
        self.forwards += 1
        self.out.data = self.x.data * self.factor

    def backward(self):
        self.x.grad += self.out.grad * self.factor


class WithPythonOp(tc.Module):
    """dense -> Python op (x3) -> ReLU -> dense."""

    def __init__(self):
        tc.Module.__init__(self)
        self.first = self.add_module(tc.DenseLayer(5, 7))
        self.relu = self.add_module(tc.ReLULayer())
        self.second = self.add_module(tc.DenseLayer(7, 3))
        self.ops = []

    def forward(self, tape, x):
        h = self.first(tape, x)
        scaled = tape.alloc_tensor(h.data.shape[0], h.data.shape[1], False)
        op = Scale(h, scaled, 3.0)
        op.forward()
        tape.record_op(op)
        self.ops.append(op)
        return self.second(tape, self.relu(tape, scaled))


def test_surface():
    names = list(vars(tc))
    assert names.index("InferenceGraph") > names.index("JITGraph")  # after the original classes
    assert tc.InferenceGraph.__doc__.startswith(
        "\nCompiled inference: traces a model's forward pass once and replays it natively.\n"
    )
    for method, signature in [
        ("__init__", "__init__(self: tarvok_core.InferenceGraph, model: tarvok_core.Layer)"),
        ("predict", "predict(self: tarvok_core.InferenceGraph, X: "),
        ("trace", "trace(self: tarvok_core.InferenceGraph, X: "),
        ("describe", "describe(self: tarvok_core.InferenceGraph) -> dict"),
    ]:
        doc = tc.InferenceGraph.__dict__[method].__doc__
        assert doc.startswith(signature), doc
        assert doc.endswith("\n") and "\n\n" in doc
    tc.set_seed(0)
    model = Counting([2, 2])
    graph = tc.InferenceGraph(model=model)
    graph.trace(X=np.ones((1, 2), np.float32))
    assert graph.predict(X=np.ones((3, 2), np.float32)).shape == (3, 2)


def leaky():
    return tc.LeakyReLULayer(0.1)


def inputs(rows, cols, seed=0):
    return np.random.default_rng(seed).standard_normal((rows, cols)).astype(np.float32)


@pytest.fixture(
    params=["relu", "leaky", "tanh", "sigmoid", "python_op"],
)
def model(request):
    tc.set_seed(3)
    if request.param == "relu":
        return Counting([5, 33, 17, 3])
    if request.param == "leaky":
        return Counting([5, 40, 3], activation=leaky)
    # Widths that are not multiples of a vector's lanes.
    if request.param == "tanh":
        return Counting([5, 33, 17, 3], activation=tc.TanhLayer)
    if request.param == "sigmoid":
        return Counting([5, 21, 3], activation=tc.SigmoidLayer)
    return WithPythonOp()


@pytest.mark.parametrize("activation, kind", [(tc.TanhLayer, "tanh"), (tc.SigmoidLayer, "sigmoid")])
def test_smooth_activations_are_compiled(activation, kind):
    tc.set_seed(0)
    graph = tc.InferenceGraph(Counting([4, 6, 2], activation=activation))
    graph.predict(inputs(3, 4))
    info = graph.describe()
    assert info["compiled"] is True
    assert [op["kind"] for op in info["ops"]] == ["matmul", "add_bias", kind, "matmul", "add_bias"]
    assert info["ops"][2]["inputs"] == ["t1"] and info["ops"][2]["output"] == "t2"


def test_agrees_with_module_predict(model):
    graph = tc.InferenceGraph(model)
    for rows in (1, 3, 8, 9, 100, 1000):
        X = inputs(rows, 5, seed=rows)
        got = graph.predict(X)
        assert got.dtype == np.float32 and got.shape == (rows, 3)
        np.testing.assert_allclose(got, model.predict(X), rtol=1e-5, atol=1e-6)


def test_rows_do_not_depend_on_their_neighbours(model):
    graph = tc.InferenceGraph(model)
    X = inputs(700, 5)
    full = graph.predict(X)
    order = np.random.default_rng(1).permutation(len(X))
    assert np.array_equal(graph.predict(X[order]), full[order])
    for start, stop in [(0, 1), (5, 6), (3, 11), (17, 700), (250, 513)]:
        assert np.array_equal(graph.predict(X[start:stop]), full[start:stop])
    assert np.array_equal(graph.predict(X), full)  # and again, bit for bit


def test_zero_rows_and_conversions():
    tc.set_seed(0)
    model = Counting([4, 6, 2])
    graph = tc.InferenceGraph(model)
    assert graph.predict(np.zeros((0, 4), np.float32)).shape == (0, 2)
    X = inputs(10, 4)
    expected = graph.predict(X)
    assert np.array_equal(graph.predict(X.astype(np.float64)), expected)
    assert np.array_equal(graph.predict(np.asfortranarray(X)), expected)
    assert np.array_equal(graph.predict(X.tolist()), expected)
    with pytest.raises(ValueError, match="two-dimensional"):
        graph.predict(X[0])


def test_forward_runs_once_per_trace():
    tc.set_seed(0)
    model = Counting([4, 6, 2])
    graph = tc.InferenceGraph(model)
    X = inputs(50, 4)
    graph.predict(X)
    graph.predict(X[:3])
    graph.predict(inputs(1000, 4))
    assert model.calls == 1
    graph.trace(X)
    graph.predict(X)
    assert model.calls == 2


def test_parameter_values_are_read_at_every_call():
    tc.set_seed(0)
    model = Counting([4, 6, 2])
    graph = tc.InferenceGraph(model)
    X = inputs(20, 4)
    graph.predict(X)
    bias = model.parameters()[-1]
    bias.data = bias.data + 1.0
    np.testing.assert_allclose(graph.predict(X), model.predict(X), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("threads", [1, 2])
def test_weights_edited_in_place_are_read_at_every_call(threads):
    # Enough rows for the weights to be copied into the kernels' layout per call,
    # by both threads where there are two.
    tc.set_seed(0)
    model = Counting([5, 33, 17, 3])
    graph = tc.InferenceGraph(model)
    X = inputs(6000, 5)
    before = graph.predict(X)
    weights = model.parameters()[0].data
    previous = tc.get_num_threads()
    tc.set_num_threads(threads)
    try:
        for column in (3, 20, 32):  # within whole panels of columns, and in the last one
            weights[1, column] += 0.5
            got = graph.predict(X)
            assert not np.array_equal(got, before)
            assert np.array_equal(got, tc.InferenceGraph(model).predict(X))
            before = got
    finally:
        tc.set_num_threads(previous)


def test_python_ops_are_called_back():
    tc.set_seed(0)
    model = WithPythonOp()
    graph = tc.InferenceGraph(model)
    graph.predict(inputs(20, 5))
    assert graph.describe()["compiled"] is False
    traced_op = model.ops[-1]
    before = traced_op.forwards
    graph.predict(inputs(40, 5))
    assert traced_op.forwards > before
    assert len(model.ops) == 1  # forward itself did not run again


def test_describe_lists_the_recorded_ops():
    tc.set_seed(0)
    model = Counting([4, 6, 2], activation=leaky)
    graph = tc.InferenceGraph(model)
    with pytest.raises(RuntimeError, match="not been traced"):
        graph.describe()
    graph.predict(inputs(3, 4))
    info = graph.describe()
    assert info["compiled"] is True
    assert (info["input_columns"], info["output_columns"]) == (4, 2)
    assert [(op["kind"], op["inputs"], op["output"]) for op in info["ops"]] == [
        ("matmul", ["input", "param0"], "t0"),
        ("add_bias", ["t0", "param1"], "t1"),
        ("leaky_relu", ["t1"], "t2"),
        ("matmul", ["t2", "param2"], "t3"),
        ("add_bias", ["t3", "param3"], "t4"),
    ]
    assert info["ops"][2]["alpha"] == pytest.approx(0.1)
    assert info["output"] == "t4"


class Identity(tc.Module):
    def forward(self, tape, x):
        return x


def test_other_models():
    # A bare layer, and a model that returns its input.
    tc.set_seed(0)
    layer = tc.DenseLayer(3, 2)
    X = inputs(30, 3)
    np.testing.assert_allclose(
        tc.InferenceGraph(layer).predict(X), Sequential(layer).predict(X), rtol=1e-5, atol=1e-6
    )
    assert np.array_equal(tc.InferenceGraph(Identity()).predict(X), X)


def _grow(model):
    model.steps.append(model.add_module(tc.ReLULayer()))


def _reshape(model):
    weights, bias = model.parameters()[2:]
    weights.data = np.ones((6, 3), np.float32)
    bias.data = np.ones((1, 3), np.float32)


@pytest.mark.parametrize("change", [_grow, _reshape], ids=["registered", "reshaped"])
def test_changed_model_is_refused(change):
    tc.set_seed(0)
    model = Counting([4, 6, 2])
    graph = tc.InferenceGraph(model)
    X = inputs(5, 4)
    graph.predict(X)
    change(model)
    with pytest.raises(RuntimeError, match="changed since it was traced"):
        graph.predict(X)
    graph.trace(X)
    np.testing.assert_allclose(graph.predict(X), model.predict(X), rtol=1e-5, atol=1e-6)


class PythonBetweenLayers(tc.Module):
    def __init__(self):
        tc.Module.__init__(self)
        self.first = self.add_module(tc.DenseLayer(3, 4))
        self.second = self.add_module(tc.DenseLayer(4, 2))

    def forward(self, tape, x):
        h = self.first(tape, x)
        return self.second(tape, tape.push_tensor(h.data * 2.0, False))


class ReturnsParameter(tc.Module):
    def __init__(self):
        tc.Module.__init__(self)
        self.layer = self.add_module(tc.DenseLayer(3, 4))

    def forward(self, tape, x):
        return self.layer.parameters()[0]


class Reenters(tc.Op):
    def __init__(self, graph, x):
        tc.Op.__init__(self)
        self.graph, self.x = graph, x

    def forward(self):
        self.graph.predict(self.x)

    def backward(self):
        pass


class CallsItsGraph(tc.Module):
    def forward(self, tape, x):
        self.op = Reenters(self.graph, np.zeros((1, 3), np.float32))
        tape.record_op(self.op)
        return x


@pytest.mark.parametrize(
    "make, X, message",
    [
        (PythonBetweenLayers, inputs(4, 3), "no recorded op computed"),
        (ReturnsParameter, inputs(5, 3), "3 rows for an input of 5 rows"),
        (lambda: Counting([4, 6, 2]), inputs(4, 5), "DenseLayer expects inputs with 4 columns"),
        (tc.Module, inputs(4, 3), "pure virtual"),
    ],
    ids=["python-between-layers", "not-one-row-per-row", "wrong-width", "no-forward"],
)
def test_untraceable_models(make, X, message):
    model = make()
    with pytest.raises(RuntimeError, match=message):
        tc.InferenceGraph(model).predict(X)


def test_inputs_of_another_width_and_reentry_are_refused():
    tc.set_seed(0)
    model = Counting([4, 6, 2])
    graph = tc.InferenceGraph(model)
    graph.predict(inputs(2, 4))
    with pytest.raises(RuntimeError, match="traced on inputs with 4 columns"):
        graph.predict(inputs(2, 5))
    with pytest.raises(TypeError, match="model must be a Layer, not None"):
        tc.InferenceGraph(None)

    model = CallsItsGraph()
    model.graph = tc.InferenceGraph(model)
    model.graph.trace(np.zeros((1, 3), np.float32))
    with pytest.raises(RuntimeError, match="already running on this thread"):
        model.graph.predict(np.zeros((20, 3), np.float32))


# With a Python op, the thread running the graph needs the interpreter lock that a
# thread waiting for the graph must give up.
@pytest.mark.parametrize(
    "make, width",
    [(lambda: Counting([16, 64, 64, 4]), 16), (WithPythonOp, 5)],
    ids=["native", "python-op"],
)
def test_threads_share_a_graph(make, width):
    tc.set_seed(0)
    model = make()
    graph = tc.InferenceGraph(model)
    batches = [inputs(300 + 7 * i, width, seed=i) for i in range(8)]
    expected = [graph.predict(X) for X in batches]
    results = [None] * len(batches)

    def work(i):
        for _ in range(5):
            results[i] = graph.predict(batches[i])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(batches))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, want in zip(results, expected):
        assert np.array_equal(got, want)


_DIGEST = """
    import hashlib, json
    import numpy as np
    import tarvok_core as tc

    class Net(tc.Module):
        def __init__(self):
            tc.Module.__init__(self)
            self.steps = [self.add_module(tc.DenseLayer(64, 256)),
                          self.add_module(tc.ReLULayer()),
                          self.add_module(tc.DenseLayer(256, 10))]
        def forward(self, tape, x):
            for step in self.steps:
                x = step(tape, x)
            return x

    class Wide(tc.Module):
        # Wide enough that a few rows share each layer's columns out to the threads,
        # and one row streams the middle layer's weights (its depth not a whole
        # number of the rows streamed at once).
        def __init__(self):
            tc.Module.__init__(self)
            self.steps = [self.add_module(tc.DenseLayer(300, 603)),
                          self.add_module(tc.TanhLayer()),
                          self.add_module(tc.DenseLayer(603, 600)),
                          self.add_module(tc.LeakyReLULayer(0.1)),
                          self.add_module(tc.DenseLayer(600, 7))]
        def forward(self, tape, x):
            for step in self.steps:
                x = step(tape, x)
            return x

    tc.set_seed(7)
    X = np.random.default_rng(0).standard_normal((3000, 64)).astype(np.float32)
    net = Net()
    out = tc.InferenceGraph(net).predict(X)
    wide = tc.InferenceGraph(Wide())
    W = np.random.default_rng(1).standard_normal((200, 300)).astype(np.float32)
    many = wide.predict(W)
    for rows in (1, 3, 8):
        assert np.array_equal(wide.predict(W[:rows]), many[:rows]), rows
    digest = hashlib.sha256(out.tobytes() + many.tobytes()).hexdigest()
    print(json.dumps(digest))
"""


def test_results_do_not_depend_on_the_thread_count():
    digests = set()
    for threads in ("1", "2", "3"):
        env = {**__import__("os").environ, "OMP_NUM_THREADS": threads}
        digests.add(run_python(_DIGEST, env=env))
    assert len(digests) == 1


def test_a_model_that_registers_its_layer_in_its_first_forward_is_predicted():
    class Lazy(tc.Module):
        def __init__(self):
            tc.Module.__init__(self)
            self.layer = None

        def forward(self, tape, x):
            if self.layer is None:
                self.layer = self.add_module(tc.DenseLayer(x.data.shape[1], 3))
            return self.layer(tape, x)

    tc.set_seed(0)
    model = Lazy()
    graph = tc.InferenceGraph(model)
    X = inputs(5, 4)
    np.testing.assert_allclose(graph.predict(X), model.predict(X), rtol=1e-6)
    assert graph.describe()["steps"][0]["weights"] == "param0"


_CHANGED_DURING_PREDICT = """
    import json, os, signal, threading, time
    import numpy as np
    import tarvok
    import tarvok_core as tc

    tc.set_seed(0)
    middle = tc.DenseLayer(2048, 2048)
    model = tarvok.Sequential(tc.DenseLayer(64, 2048), tc.ReLULayer(), middle, tc.ReLULayer(),
                              tc.DenseLayer(2048, 10))
    graph = tc.InferenceGraph(model)
    X = np.random.default_rng(0).standard_normal((131072, 64)).astype(np.float32)
    graph.predict(X[:8])
    tc.set_num_threads(2)  # a call of seconds on any machine

    # Python runs its signal handlers where the engine listens for Ctrl-C, between
    # blocks of rows: a handler may change the model in the middle of a call.
    def shrink(signum, frame):
        middle.parameters()[0].data = np.ones((1, 1), np.float32)

    signal.signal(signal.SIGUSR1, shrink)
    time.sleep(0.2)  # the engine's next check for signals comes at once
    threading.Timer(0.05, lambda: os.kill(os.getpid(), signal.SIGUSR1)).start()
    start = time.perf_counter()
    try:
        graph.predict(X)
        error = ""
    except RuntimeError as caught:
        error = str(caught)
    print(json.dumps({"error": error, "seconds": time.perf_counter() - start}))
"""


def test_a_model_changed_by_a_signal_handler_during_predict_is_refused():
    # The rest of the call read the changed parameter with its traced shape.
    report = run_python(_CHANGED_DURING_PREDICT, timeout=300)
    assert "the model has changed since it was traced" in report["error"], report


_WAITING_FOR_THE_GRAPH = """
    import json, os, signal, threading, time
    import numpy as np
    import tarvok
    import tarvok_core as tc

    signal.signal(signal.SIGINT, signal.default_int_handler)
    tc.set_seed(0)
    model = tarvok.Sequential(tc.DenseLayer(64, 2048), tc.ReLULayer(), tc.DenseLayer(2048, 2048),
                              tc.ReLULayer(), tc.DenseLayer(2048, 10))
    graph = tc.InferenceGraph(model)
    X = np.random.default_rng(0).standard_normal((200000, 64)).astype(np.float32)
    graph.predict(X[:200])
    other = threading.Thread(target=graph.predict, args=(X,))
    other.start()
    time.sleep(0.2)  # the other thread holds the graph
    threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    start = time.perf_counter()
    try:
        graph.predict(X[:10])
        interrupted = False
    except KeyboardInterrupt:
        interrupted = True
    waited = time.perf_counter() - start
    still_running = other.is_alive()
    other.join()
    print(json.dumps({"interrupted": interrupted, "waited": waited,
                      "other still running": still_running}))
"""


def test_ctrl_c_reaches_a_predict_waiting_for_a_graph_another_thread_holds():
    report = run_python(_WAITING_FOR_THE_GRAPH, timeout=300)
    assert report["interrupted"] and report["other still running"], report
    assert report["waited"] < 2.0, report


def _normalized(threads_before):
    """64 -> dense 512 -> batch norm -> ReLU -> dense 512 -> layer norm -> dense 3,
    trained a few steps so that the running statistics are not their start."""
    tc.set_seed(8)
    model = Sequential(
        tc.DenseLayer(64, 512),
        tc.BatchNormLayer(512),
        tc.ReLULayer(),
        tc.DenseLayer(512, 512),
        tc.LayerNormLayer(512),
        tc.DenseLayer(512, 3),
    )
    X, Y = inputs(96, 64, seed=1) * 2.0 + 0.5, inputs(96, 3, seed=2)
    graph = tc.JITGraph(model, tc.Adam(0.01), tc.MSELoss())
    loader = tc.DataLoader(X, Y, 32)
    graph.trace_batch(loader)
    graph.fast_loop(loader)
    return model


@pytest.fixture
def restore_threads():
    before = tc.get_num_threads()
    yield
    tc.set_num_threads(before)


def test_normalizations_compile_and_evaluate_as_module_predict(restore_threads):
    model = _normalized(tc.get_num_threads())
    graph = tc.InferenceGraph(model)
    X = inputs(300, 64, seed=3)
    steps = graph.lower(X)["steps"]
    assert [s["kind"] for s in steps] == [
        "dense", "batch_norm", "dense", "dense", "layer_norm", "dense"
    ]  # fmt: skip
    norm = model.layers[1]
    assert steps[1]["parameters"] == ["param2", "param3"]
    for described, kept in zip(steps[1]["state"], [norm.running_mean, norm.running_var]):
        np.testing.assert_array_equal(described, kept)
    assert steps[1]["epsilon"] == norm.epsilon
    assert (steps[4]["parameters"], steps[4]["state"]) == (["param6", "param7"], [])
    # A few rows share each step's columns out between threads (a layer norm's
    # share still reads its whole row); many rows are split in blocks.
    want = model.predict(X)
    for threads in (1, 3):
        tc.set_num_threads(threads)
        for rows in (1, 5, 8, 300):
            np.testing.assert_array_equal(graph.predict(X[:rows]), want[:rows])


def test_an_unregistered_normalization_changed_in_python_is_refused():
    class Unregistered(tc.Module):
        def __init__(self):
            tc.Module.__init__(self)
            self.dense = self.add_module(tc.DenseLayer(4, 6))
            self.norm = tc.LayerNormLayer(6)  # used, never registered

        def forward(self, tape, x):
            return self.norm(tape, self.dense(tape, x))

    model = Unregistered()
    graph = tc.InferenceGraph(model)
    X = inputs(5, 4)
    with pytest.warns(UserWarning, match="LayerNormLayer"):
        graph.predict(X)
    # Nothing walks the layer's parameters, but its op reads them.
    model.norm.parameters()[0].data = np.ones((1, 3), np.float32)
    with pytest.raises(RuntimeError, match="changed since it was traced"):
        graph.predict(X)
