"""A stateful fuzzer over the whole public surface.

Hypothesis drives tapes, tensors, views kept across resizes, Python ops recorded
and dropped, layers, modules with inline and dropped children, predict, weights
files (some of them corrupted), loaders and traced graphs in random order, with
garbage collections and dropped references at random points. Every failure a
sequence provokes must be a Python exception; a crash or a sanitizer report ends
the child interpreter the machine runs in and fails the test.

Some models have the habits that once made the runtimes trust what they should
not: a forward that builds its layers as it runs (so only the recorded ops own
them), stashes its tape on the model (which Python then resets between calls)
or reshapes tensors after their op ran. They go through every runtime that lowers
a trace (JITGraph, InferenceGraph, FullBatchObjective) and through Module.predict,
while their parameters are grown or reshaped from Python between calls. Fitted
estimators predict and are dropped beside them.

The number of examples and steps is bounded so that the run stays short under the
sanitizer build. FUZZ_SEEDS (comma-separated) replaces the fixed seeds.
"""

import gc
import importlib.util
import os
import subprocess
import sys
import tempfile
import warnings

import numpy as np
import pytest

import tarvok_core as tc

# What a refused call may raise; anything else is a finding.
EXPECTED = (RuntimeError, ValueError, TypeError, MemoryError, IndexError)
DEFAULT_SEEDS = "1,2,3"
EXAMPLES = 12
STEPS = 40


def _machine():
    from hypothesis import strategies as st
    from hypothesis.stateful import (
        Bundle,
        RuleBasedStateMachine,
        consumes,
        initialize,
        invariant,
        multiple,
        rule,
    )

    dims = st.integers(min_value=0, max_value=5)
    shapes = st.tuples(dims, dims)
    values = st.sampled_from([0.0, 1.0, -2.5, float("nan")])

    def attempt(call, *args):
        try:
            return call(*args)
        except EXPECTED:
            return None

    class Square(tc.Op):
        def __init__(self, x, out):
            tc.Op.__init__(self)
            self.x, self.out = x, out

        def forward(self):
            self.out.data = self.x.data * self.x.data

        def backward(self):
            self.x.grad[...] += 2 * self.x.data * self.out.grad

    class Net(tc.Module):
        def __init__(self, children):
            tc.Module.__init__(self)
            self.chain = [self.add_module(c) for c in children]

        def forward(self, tape, x):
            for layer in self.chain:
                x = layer(tape, x)
            return x

    class Inline(tc.Module):
        """Keeps no Python reference to its children."""

        def __init__(self, width):
            tc.Module.__init__(self)
            self.add_module(tc.DenseLayer(width, width))
            self.add_module(Net([tc.ReLULayer()]))

        def forward(self, tape, x):
            return x

    activations = {
        "relu": tc.ReLULayer,
        "leaky": lambda: tc.LeakyReLULayer(0.1),
        "negative-leaky": lambda: tc.LeakyReLULayer(-0.2),
        "tanh": tc.TanhLayer,
        "sigmoid": tc.SigmoidLayer,
        "gelu": tc.GELULayer,
        "silu": tc.SiLULayer,
    }
    # How a forward pass may change a tensor in Python after its op ran.
    changes = [
        None,
        "narrow-input",
        "resize-returned-input",
        "widen-activation",
        "narrow-activation",
        "regrad-activation",
    ]

    class Wild(tc.Module):
        """dense -> activation -> dense, with the drawn habits. `when` says on which
        calls the change happens: every call, only the first (the trace) or only
        the later ones (what a trace saw no longer holds)."""

        outputs = 2

        def __init__(self, inputs, width, act, build, stash, keep, change, when):
            tc.Module.__init__(self)
            self.inputs, self.width, self.act_kind = inputs, width, act
            self.build, self.stash, self.keep = build, stash, keep
            self.change, self.when, self.calls = change, when, 0
            if not build:
                self.first = self.add_module(tc.DenseLayer(inputs, width))
                self.act = self.add_module(activations[act]())
                self.last = self.add_module(tc.DenseLayer(width, self.outputs))

        def current_change(self):
            self.calls += 1
            if self.when == "always" or (self.calls == 1) == (self.when == "first"):
                return self.change
            return None

        def layer(self, name, make):
            if not self.build:
                return getattr(self, name)
            made = make()
            if self.keep:  # reachable for reshaping until later calls replace it
                self.built = [*getattr(self, "built", [])[-2:], made]
            return made

        def forward(self, tape, x):
            change = self.current_change()
            if self.stash:
                self.tape = tape
            rows = x.data.shape[0]
            if change == "narrow-input":
                x.data = x.data[:, :1].copy()
            elif change == "resize-returned-input":
                x.data = np.zeros((rows, x.data.shape[1] + 1), np.float32)
                return x
            cols = x.data.shape[1]
            first = self.layer("first", lambda: tc.DenseLayer(cols, self.width))
            act = self.layer("act", activations[self.act_kind])
            h = act(tape, first(tape, x))
            if change == "widen-activation":
                h.data = np.zeros((rows, self.width + 2), np.float32)
                return h
            if change == "narrow-activation":
                h.data = h.data[:, :1].copy()
            elif change == "regrad-activation":
                h.grad = np.zeros((1, self.width + 1), np.float32)
            cols = h.data.shape[1]
            last = self.layer("last", lambda: tc.DenseLayer(cols, self.outputs))
            return last(tape, h)

    def matrix(rows, cols, seed):
        return np.random.default_rng(seed).normal(size=(rows, cols)).astype(np.float32)

    def widths(model, fit, cols, outs):
        """The input and output widths the model was made for when `fit` (as far
        as they are known), else the drawn ones: most calls then get past the
        shape checks and reach the replay."""
        if not fit:
            return cols, outs
        if isinstance(model, Wild):
            return model.inputs, model.outputs
        params = model.parameters()
        if not params:
            return cols, cols
        return params[0].data.shape[0], params[-1].data.shape[1]

    def reset_tape(model, forget):
        tape = getattr(model, "tape", None)
        if tape is not None:
            tape.reset()
            if forget:
                del model.tape

    def reuse_tape(model, n):
        """After a reset, the stashed tape hands its tensors out again: a runtime's
        own input and values, given new shapes here, or run through the model."""
        tape = getattr(model, "tape", None)
        if tape is None:
            return
        for k in range(n % 4 + 1):
            t = attempt(tape.alloc_tensor, (n + k) % 5, n // 5 % 5)
            if t is None:
                continue
            if n % 3 == 0:
                attempt(setattr, t, "grad", np.zeros((k, 1), np.float32))
            if n % 7 == 0:
                attempt(model, tape, t)

    def reshape(model, n):
        """Gives one of the model's parameters (or of the layers its forward last
        built) another shape, its values, its gradient or both, picked by n."""
        params = model.parameters()
        for layer in getattr(model, "built", []):
            params += layer.parameters()
        if not params:
            return
        p = params[n % len(params)]
        rows, cols = p.data.shape
        shape = (max(0, rows + n % 4 - 1), max(0, cols + n // 4 % 4 - 1))
        fields = [["data"], ["grad"], ["data", "grad"]][n // 16 % 3]
        for field in fields:
            attempt(setattr, p, field, np.full(shape, 0.5, np.float32))

    # What a session does between its runtime's calls.
    moves = ["call", "call", "reset-tape", "reuse-tape", "reshape", "predict", "collect"]
    runtime_calls = {
        "jit": ["trace_batch", "fast_loop", "evaluate", "fast_fit", "describe"],
        "inference": ["predict", "trace", "lower", "describe"],
        "objective": ["get_parameters", "loss_and_gradient", "wrong_size", "describe"],
        "module": ["predict"],
    }

    class Runtime:
        """One runtime made on a model, with data of the drawn widths (which fit
        the model when `widths` says so); its calls are picked by number."""

        def __init__(self, kind, model, rows, cols, outs):
            self.kind, self.cols = kind, cols
            X, y = matrix(rows, cols, rows), np.ones((rows, outs), np.float32)
            if kind == "jit":
                self.loader = tc.DataLoader(X, y, 4, shuffle=False)
                self.runtime = tc.JITGraph(model, tc.Adam(), tc.MSELoss(), tc.L2Regularizer(0.1))
                attempt(self.runtime.trace_batch, self.loader)
            elif kind == "inference":
                self.runtime = tc.InferenceGraph(model)
            elif kind == "objective":
                loss = tc.SoftmaxCrossEntropyLoss() if rows % 2 else tc.MSELoss()
                self.runtime = tc.FullBatchObjective(model, loss, X, y, tc.L2Regularizer(0.1))
            else:
                self.runtime = model

        def call(self, n):
            names = runtime_calls[self.kind]
            name, rows = names[n % len(names)], n % 21
            r = self.runtime
            if name == "describe":
                attempt(r.describe)
            elif self.kind == "jit":
                attempt(self.loader.reset)
                if name == "fast_fit":
                    attempt(r.fast_fit, self.loader, self.loader, 2, 0.0, 1, False)
                else:
                    attempt(getattr(r, name), self.loader)
            elif self.kind in ("inference", "module"):
                out = attempt(getattr(r, name), matrix(rows, self.cols, n))
                if name == "predict" and out is not None:
                    assert out.dtype == np.float32 and out.shape[0] == rows
            else:
                params = attempt(r.get_parameters)
                if params is None or name == "get_parameters":
                    return
                if name == "wrong_size":
                    params = np.zeros(params.size + 1)
                scale = [1.0, 0.5, -2.5, float("nan")][n % 4]
                result = attempt(r.loss_and_gradient, params * scale)
                if result is not None:
                    assert result[1].shape == params.shape

    def use_estimator(est, n):
        """Predicts, scores or goes on fitting, on rows that fit it or not."""
        fitted = getattr(est, "n_features_in_", None)
        cols = fitted if fitted is not None and n % 5 else n % 4
        rows = n // 4 % 9
        X, y = matrix(rows, cols, n), np.arange(rows) % 2
        call = n // 2 % 4
        if call == 0:
            out = attempt(est.predict, X)
            if out is not None:
                assert len(out) == rows
        elif call == 1 and hasattr(est, "predict_proba"):
            attempt(est.predict_proba, X)
        elif call == 2:
            attempt(est.score, X, y)
        elif call == 3 and est.solver != "lbfgs":
            kwargs = {"classes": [0, 1]} if hasattr(est, "predict_proba") else {}
            attempt(lambda: est.partial_fit(X, y, **kwargs))

    class ApiMachine(RuleBasedStateMachine):
        tapes = Bundle("tapes")
        tensors = Bundle("tensors")
        views = Bundle("views")
        layers = Bundle("layers")
        models = Bundle("models")
        loaders = Bundle("loaders")
        graphs = Bundle("graphs")
        runtimes = Bundle("runtimes")
        estimators = Bundle("estimators")

        @initialize(threshold=st.sampled_from([700, 20, 1]))
        def start(self, threshold):
            self.directory = tempfile.TemporaryDirectory()
            self.files = 0
            # Collections start at allocations: a low threshold has them start almost
            # anywhere, halfway through making an engine object among others.
            self.thresholds = gc.get_threshold()
            gc.set_threshold(threshold)

        def teardown(self):
            gc.set_threshold(*self.thresholds)
            gc.collect()
            self.directory.cleanup()

        @rule(target=tapes, record=st.booleans())
        def new_tape(self, record):
            return tc.Tape(record_ops=record)

        @rule(target=tensors, tape=tapes, shape=shapes, value=values, grad=st.booleans())
        def push(self, tape, shape, value, grad):
            t = attempt(tape.push_tensor, np.full(shape, value, np.float32), grad)
            return multiple() if t is None else t

        @rule(target=tensors, tape=tapes, shape=shapes)
        def alloc(self, tape, shape):
            t = attempt(tape.alloc_tensor, *shape)
            return multiple() if t is None else t

        @rule(target=tensors, layer=layers, pick=st.integers(0, 1))
        def parameter(self, layer, pick):
            params = layer.parameters()
            return params[pick] if pick < len(params) else multiple()

        @rule(t=tensors, shape=shapes, value=values, field=st.sampled_from(["data", "grad"]))
        def assign(self, t, shape, value, field):
            attempt(setattr, t, field, np.full(shape, value, np.float32))

        @rule(target=views, t=tensors, field=st.sampled_from(["data", "grad"]))
        def view(self, t, field):
            return getattr(t, field)

        @rule(v=views, value=values)
        def use_view(self, v, value):
            v[...] = value
            assert v.dtype == np.float32
            float(np.sum(v))

        @rule(v=consumes(views))
        def drop_view(self, v):
            del v

        @rule(t=consumes(tensors))
        def drop_tensor(self, t):
            del t

        @rule(tape=consumes(tapes))
        def drop_tape(self, tape):
            del tape

        @rule(tape=tapes)
        def reset(self, tape):
            tape.reset()

        @rule(tape=tapes)
        def backward(self, tape):
            attempt(tape.backward)

        @rule(tape=tapes, x=tensors, keep=st.booleans())
        def python_op(self, tape, x, keep):
            out = attempt(tape.alloc_tensor, *x.data.shape)
            if out is None:
                return
            op = Square(x, out)
            attempt(op.forward)
            tape.record_op(op)
            if keep:
                self.kept_op = op

        @rule(target=layers, kind=st.sampled_from(["dense", "relu", "leaky"]), a=dims, b=dims)
        def layer(self, kind, a, b):
            if kind == "dense":
                return tc.DenseLayer(a, b)
            return tc.ReLULayer() if kind == "relu" else tc.LeakyReLULayer(0.1)

        @rule(target=tensors, layer=layers, tape=tapes, x=tensors)
        def forward(self, layer, tape, x):
            out = attempt(layer, tape, x)
            return multiple() if out is None else out

        @rule(
            target=models, children=st.lists(layers, max_size=3), width=dims, inline=st.booleans()
        )
        def model(self, children, width, inline):
            return Inline(width) if inline else Net(children)

        @rule(model=models, child=st.one_of(layers, models))
        def add_module(self, model, child):
            attempt(model.add_module, child)

        @rule(model=models, rows=dims, cols=dims)
        def predict(self, model, rows, cols):
            attempt(model.predict, np.ones((rows, cols), np.float32))

        @rule(model=models, tape=tapes, x=tensors)
        def model_forward(self, model, tape, x):
            attempt(model, tape, x)

        @rule(model=models, other=models, cut=st.integers(0, 200), flip=st.integers(0, 200))
        def save_and_load(self, model, other, cut, flip):
            path = os.path.join(self.directory.name, f"w{self.files}.tvk")
            self.files += 1
            if attempt(model.save_weights, path) is None and not os.path.exists(path):
                return
            with open(path, "rb") as f:
                raw = bytearray(f.read())
            if flip < len(raw):
                raw[flip] ^= 0x41
            with open(path, "wb") as f:
                f.write(bytes(raw[: len(raw) - cut % (len(raw) + 1)]))
            before = [p.data.copy() for p in other.parameters()]
            # load_weights returns None when it succeeds too (a flipped value byte loads).
            if attempt(lambda: other.load_weights(path) or "loaded") is None:
                after = [p.data for p in other.parameters()]
                assert all(np.array_equal(a, b, equal_nan=True) for a, b in zip(after, before))

        @rule(target=loaders, model=models, rows=st.integers(0, 6), batch=st.integers(1, 4))
        def fitting_loader(self, model, rows, batch):
            a, b = widths(model, True, 3, 2)
            return tc.DataLoader(matrix(rows, a, rows), np.ones((rows, b), np.float32), batch)

        @rule(target=loaders, rows=st.integers(0, 6), a=dims, b=dims, batch=st.integers(1, 4))
        def loader(self, rows, a, b, batch):
            made = attempt(tc.DataLoader, np.ones((rows, a), np.float32), np.ones((rows, b)), batch)
            return multiple() if made is None else made

        @rule(target=graphs, model=models, optimizer=st.sampled_from(["sgd", "adam"]))
        def graph(self, model, optimizer):
            opt = tc.SGD(0.01) if optimizer == "sgd" else tc.Adam()
            return tc.JITGraph(model, opt, tc.MSELoss(), tc.L2Regularizer(0.1))

        @rule(
            graph=graphs,
            loader=loaders,
            call=st.sampled_from(["trace_batch", "fast_loop", "evaluate", "fast_fit"]),
        )
        def train(self, graph, loader, call):
            if call == "fast_fit":
                attempt(graph.fast_fit, loader, loader, 1, 0.0, 1, False)
            else:
                attempt(getattr(graph, call), loader)
            attempt(loader.reset)

        @rule(
            model=models,
            rows=st.integers(1, 6),
            batch=st.integers(1, 4),
            shift=st.integers(0, 2),
            cut=st.integers(0, 7),
            epochs=st.integers(1, 3),
        )
        def native_epochs(self, model, rows, batch, shift, cut, epochs):
            # The estimators' native epochs on a graph traced here, with orders and
            # parts that may fall outside the rows.
            a, b = widths(model, True, 3, 2)
            targets = np.ones((rows, b), np.float32)
            loader = tc.IndexedDataLoader(matrix(rows, a, rows), targets, batch)
            graph = attempt(tc.JITGraph, model, tc.Adam(), tc.MSELoss(), tc.L2Regularizer(0.1))
            if graph is None or attempt(graph.trace_batch, loader) is None:
                return
            settings = dict(
                shuffle=True,
                full_batch=rows <= batch,
                rng_key=np.random.RandomState(rows).get_state()[1],
                rng_position=624,
                tol=1e-4,
                n_iter_no_change=2,
                max_iter=epochs,
                schedule="constant",
                learning_rate_init=0.01,
                power_t=0.5,
                n_iter=0,
                t=0,
                best_loss=np.inf,
                no_improvement_count=0,
            )
            order = np.arange(rows) + shift
            run = attempt(lambda: tc.StochasticEpochs(graph, loader, order, [(0, cut)], **settings))
            if run is not None:
                attempt(run.run)

        @rule(graph=graphs)
        def describe_graph(self, graph):
            attempt(graph.describe)

        @rule(
            target=models,
            inputs=dims,
            width=st.integers(1, 4),
            act=st.sampled_from(sorted(activations)),
            build=st.booleans(),
            stash=st.booleans(),
            keep=st.booleans(),
            change=st.sampled_from(changes),
            when=st.sampled_from(["always", "first", "later"]),
            fresh=st.booleans(),
        )
        def wild_model(self, inputs, width, act, build, stash, keep, change, when, fresh):
            # A new subclass's first instance is laid out in more steps than later
            # ones, and a collection may start between them.
            kind = type("FreshWild", (Wild,), {}) if fresh else Wild
            return kind(inputs, width, act, build, stash, keep, change, when)

        @rule(target=tapes, model=models)
        def stashed_tape(self, model):
            # A runtime's traced tape, or a predict tape, in Python's hands.
            tape = getattr(model, "tape", None)
            return multiple() if tape is None else tape

        @rule(model=models, forget=st.booleans())
        def reset_stashed_tape(self, model, forget):
            reset_tape(model, forget)

        @rule(model=models, pick=st.integers(0, 63))
        def reshape_parameter(self, model, pick):
            reshape(model, pick)

        @rule(
            target=runtimes,
            model=models,
            kind=st.sampled_from(sorted(runtime_calls)),
            rows=st.integers(0, 12),
            fit=st.sampled_from([True, True, False]),
            cols=dims,
            outs=st.integers(0, 3),
            moves=st.lists(st.tuples(st.sampled_from(moves), st.integers(0, 63)), max_size=8),
        )
        def session(self, model, kind, rows, fit, cols, outs, moves):
            # Calls on a new runtime interleaved with what Python does to its model
            # between them, all in one step.
            cols, outs = widths(model, fit, cols, outs)
            made = attempt(Runtime, kind, model, rows, cols, outs)
            if made is None:
                return multiple()
            for move, n in moves:
                if move == "call":
                    made.call(n)
                elif move == "reset-tape":
                    reset_tape(model, forget=n % 2 == 1)
                elif move == "reuse-tape":
                    reuse_tape(model, n)
                elif move == "reshape":
                    reshape(model, n)
                elif move == "predict":
                    attempt(model.predict, matrix(n % 12, cols, n))
                else:
                    gc.collect()
            return made

        @rule(made=runtimes, n=st.integers(0, 63))
        def run(self, made, n):
            made.call(n)

        @rule(
            target=estimators,
            classifier=st.booleans(),
            solver=st.sampled_from(["adam", "sgd", "lbfgs"]),
            hidden=st.integers(1, 3),
            rows=st.integers(2, 8),
            cols=st.integers(1, 3),
            iterations=st.integers(1, 3),
            calls=st.lists(st.integers(0, 63), max_size=4),
        )
        def estimator(self, classifier, solver, hidden, rows, cols, iterations, calls):
            # The estimators need scikit-learn, which the oldest supported Python
            # runs without.
            if importlib.util.find_spec("sklearn") is None:
                return multiple()
            import tarvok

            made = (tarvok.MLPClassifier if classifier else tarvok.MLPRegressor)(
                hidden_layer_sizes=(hidden,),
                solver=solver,
                max_iter=iterations,
                batch_size=4,
                random_state=0,
            )
            y = np.arange(rows) % 2 if classifier else matrix(rows, 1, 1).ravel()
            attempt(made.fit, matrix(rows, cols, 2), y)
            for n in calls:
                use_estimator(made, n)
            return made

        @rule(est=estimators, n=st.integers(0, 63))
        def estimator_call(self, est, n):
            use_estimator(est, n)

        @rule(target=models, est=estimators)
        def network(self, est):
            # The fitted network itself, for the model rules to reshape and retrain.
            network = getattr(est, "_network", None)
            return multiple() if network is None else network

        @rule(
            bundle=st.sampled_from(
                ["models", "graphs", "loaders", "layers", "runtimes", "estimators"]
            ),
            collect=st.booleans(),
        )
        def drop_any(self, bundle, collect):
            values = self.bundle(bundle)
            if values:
                values.pop()
            if collect:
                gc.collect()

        @rule()
        def collect(self):
            gc.collect()

        @invariant()
        def alive(self):
            assert tc.Tape is not None

    return ApiMachine


def run(seed):
    from hypothesis import HealthCheck, settings
    from hypothesis import seed as with_seed
    from hypothesis.stateful import run_state_machine_as_test

    # Tiny fits never converge, and NaN inputs overflow on purpose.
    warnings.simplefilter("ignore")
    machine = with_seed(seed)(_machine())
    run_state_machine_as_test(
        machine,
        settings=settings(
            max_examples=EXAMPLES,
            stateful_step_count=STEPS,
            deadline=None,
            database=None,
            suppress_health_check=list(HealthCheck),
        ),
    )


SEEDS = [int(s) for s in os.environ.get("FUZZ_SEEDS", DEFAULT_SEEDS).split(",")]


@pytest.mark.parametrize("seed", SEEDS)
def test_random_call_sequences_never_crash(seed):
    result = subprocess.run(
        [sys.executable, __file__, str(seed)],
        capture_output=True,
        text=True,
        timeout=900,
    )
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-6000:]


if __name__ == "__main__":
    run(int(sys.argv[1]))
