"""A stateful fuzzer over the whole public surface.

Hypothesis drives tapes, tensors, views kept across resizes, Python ops recorded
and dropped, layers, modules with inline and dropped children, predict, weights
files (some of them corrupted), loaders and traced graphs in random order, with
garbage collections and dropped references at random points. Every failure a
sequence provokes must be a Python exception; a crash or a sanitizer report ends
the child interpreter the machine runs in and fails the test.

The number of examples and steps is bounded so that the run stays short under the
sanitizer build. FUZZ_SEEDS (comma-separated) replaces the fixed seeds.
"""

import gc
import os
import subprocess
import sys
import tempfile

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

    class ApiMachine(RuleBasedStateMachine):
        tapes = Bundle("tapes")
        tensors = Bundle("tensors")
        views = Bundle("views")
        layers = Bundle("layers")
        models = Bundle("models")
        loaders = Bundle("loaders")
        graphs = Bundle("graphs")

        @initialize()
        def start(self):
            self.directory = tempfile.TemporaryDirectory()
            self.files = 0

        def teardown(self):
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
            if attempt(other.load_weights, path) is None:
                after = [p.data for p in other.parameters()]
                assert all(np.array_equal(a, b, equal_nan=True) for a, b in zip(after, before))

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

        @rule(bundle=st.sampled_from(["models", "graphs", "loaders", "layers"]))
        def drop_any(self, bundle):
            values = self.bundle(bundle)
            if values:
                values.pop()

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
