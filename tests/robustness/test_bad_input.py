"""Wrong, odd and extreme input across the Python surface, in one table.

Each entry is (description, call, expected): `expected` is the exception the call
must raise, or a check of the result where the behaviour is defined. No entry may
crash the process; entries that could are run in a child process.
"""

import contextlib
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest

import tarvok_core as tc

HUGE = 2**31 - 1  # HUGE x HUGE floats are 16 EiB: no allocation can succeed

# Small integers and quarters keep every product and sum exact in float32, so the
# engine and NumPy agree bit for bit whatever the summation order.
W = np.array([[0.5, -1.0], [0.25, 2.0], [-0.75, 0.5]], np.float32)
B = np.array([[0.125, -0.5]], np.float32)
X8 = (np.arange(24, dtype=np.float32).reshape(8, 3) % 5) - 2
Y8 = (np.arange(16, dtype=np.float32).reshape(8, 2) % 3) - 1


class Net(tc.Module):
    """x @ W + B."""

    def __init__(self):
        tc.Module.__init__(self)
        self.dense = self.add_module(tc.DenseLayer(3, 2))
        w, b = self.dense.parameters()
        w.data = W
        b.data = B

    def forward(self, tape, x):
        return self.dense(tape, x)


def reference(x):
    # NumPy 2.4 warns when a product meets NaN or infinity; those rows are the point here.
    with np.errstate(invalid="ignore", over="ignore"):
        return np.asarray(x, np.float32) @ W + B


def loader(X=X8, Y=Y8, batch_size=4, drop_last=False):
    return tc.DataLoader(X, Y, batch_size, shuffle=False, drop_last=drop_last)


def traced(X=X8, Y=Y8, batch_size=4, drop_last=False, loss=tc.MSELoss):
    """A Net traced on its first batch. The namespace keeps the Python model alive,
    which its Python forward needs."""
    s = types.SimpleNamespace(model=Net(), loader=loader(X, Y, batch_size, drop_last))
    s.graph = tc.JITGraph(s.model, tc.SGD(0.01), loss())
    s.first_loss = s.graph.trace_batch(s.loader)
    return s


def mse(X, Y):
    return float(((reference(X) - Y) ** 2).sum() / len(X))


# --- checks of defined results ------------------------------------------------


def same_as(expected):
    def check(result):
        np.testing.assert_array_equal(result, expected)  # NaNs in the same places match
        return True

    return check


def equals(expected):
    def check(result):
        assert result == expected
        return True

    return check


def is_nan(result):
    return np.isnan(result)


# --- calls that need a little set-up ------------------------------------------


def predict(x):
    return Net().predict(x)


def zero_width_layer():
    tape = tc.Tape()
    return tc.DenseLayer(0, 0)(tape, tape.push_tensor(np.zeros((2, 0)))).data


def replay_on(make_loader, call="fast_loop"):
    def run():
        s = traced()
        other = make_loader()
        if call == "fast_fit":
            return s.graph.fast_fit(s.loader, other, epochs=1, verbose=False)
        return getattr(s.graph, call)(other)

    return run


def trains_after_a_refused_batch():
    s = traced()
    with contextlib.suppress(RuntimeError):
        s.graph.fast_loop(loader(np.ones((4, 5), np.float32), np.ones((4, 2), np.float32)))
    s.loader.reset()
    total, count = s.graph.fast_loop(s.loader)
    return count == 2 and np.isfinite(total)


def one_batch_of_everything():
    s = traced(batch_size=2**64 - 1)
    return (s.first_loss, *s.graph.fast_loop(s.loader))


def converted_arrays_train_like_float32():
    X = np.asfortranarray(np.repeat(X8.astype(np.int64), 2, axis=1)[:, ::2])
    Y = np.repeat(Y8.astype(np.float64), 2, axis=0)[::2]
    return traced(X, Y).first_loss == traced().first_loss


def weights_resized_after_tracing():
    s = traced()
    s.model.dense.parameters()[0].data = np.ones((5, 5), np.float32)
    s.loader.reset()
    return s.graph.fast_loop(s.loader)


class Reshaper(tc.Op):
    """Copies its input during the trace, then gives its output another shape."""

    def __init__(self, x, out):
        tc.Op.__init__(self)
        self.x, self.out, self.calls = x, out, 0

    def forward(self):
        self.calls += 1
        self.out.data = self.x.data if self.calls == 1 else np.ones((1, 9), np.float32)

    def backward(self):
        self.x.grad[...] += self.out.grad


class NetThenOp(Net):
    def forward(self, tape, x):
        h = self.dense(tape, x)
        out = tape.alloc_tensor(h.data.shape[0], h.data.shape[1])
        self.op = Reshaper(h, out)
        self.op.forward()
        tape.record_op(self.op)
        return out


def python_op_reshapes_its_output():
    model = NetThenOp()
    data = loader()
    graph = tc.JITGraph(model, tc.SGD(0.01), tc.MSELoss())
    graph.trace_batch(data)
    return graph.fast_loop(data)


# --- calls that could take the process down -----------------------------------


def isolated(code):
    """Runs `code` in a child process; the call returns (exit status, output, end
    of the error output)."""

    def run():
        result = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            timeout=120,
        )
        return result.returncode, result.stdout.strip(), result.stderr[-3000:]

    return run


def outcome_of(statement):
    """A child process that prints the name of the exception `statement` raises."""
    return isolated(
        f"""
        import tarvok_core as tc
        HUGE = {HUGE}
        tape = tc.Tape()
        first = tape.alloc_tensor(2, 3)
        tape.reset()
        try:
            {statement}
            print("returned")
        except Exception as exc:
            print(type(exc).__name__)
        # Whatever failed, the tape hands out its first tensor again, intact.
        again = tape.alloc_tensor(2, 3)
        assert again is first and again.data.shape == again.grad.shape == (2, 3)
    """
    )


def exits_cleanly_printing(*allowed):
    def check(result):
        status, out, err = result
        assert status == 0 and out in allowed, f"exit {status}, output {out!r}\n{err}"
        return True

    return check


# Tracing again replaces the graph's tape; a replay that is still walking the
# replaced tape's op log must not walk freed memory.
RETRACE_DURING_REPLAY = """
    import numpy as np
    import tarvok_core as tc

    X = np.ones((8, 3), np.float32)
    Y = np.ones((8, 2), np.float32)

    class Retrace(tc.Op):
        def __init__(self, x, out):
            tc.Op.__init__(self)
            self.x, self.out = x, out

        def forward(self):
            self.out.data = self.x.data

        def backward(self):
            if pending:
                pending.pop()
                graph.trace_batch(tc.DataLoader(X, Y, 4, shuffle=False))

    class Model(tc.Module):
        def __init__(self):
            tc.Module.__init__(self)
            self.dense = self.add_module(tc.DenseLayer(3, 2))

        def forward(self, tape, x):
            h = self.dense(tape, x)
            out = tape.alloc_tensor(h.data.shape[0], h.data.shape[1])
            self.op = Retrace(h, out)
            self.op.forward()
            tape.record_op(self.op)
            return out

    pending = []
    model = Model()
    graph = tc.JITGraph(model, tc.SGD(0.01), tc.MSELoss())
    data = tc.DataLoader(X, Y, 4, shuffle=False)
    graph.trace_batch(data)
    data.reset()
    pending.extend([True, True])  # one re-trace in each of two replayed batches
    try:
        graph.fast_loop(data)
        print("returned")
    except RuntimeError:
        print("RuntimeError")
"""


CASES = [
    # engine random generator
    ("set_seed(None)", lambda: tc.set_seed(None), TypeError),
    ("set_seed('7')", lambda: tc.set_seed("7"), TypeError),
    # Tape and Tensor
    ("Tape(record_ops='yes')", lambda: tc.Tape("yes"), TypeError),
    ("alloc_tensor(None, 1)", lambda: tc.Tape().alloc_tensor(None, 1), TypeError),
    # An allocation failure is a MemoryError, which the sanitizer build turns into
    # an abort unless the engine refuses such sizes before asking for memory.
    (
        "alloc_tensor(2**31-1, 2**31-1)",
        outcome_of("tape.alloc_tensor(HUGE, HUGE)"),
        exits_cleanly_printing("MemoryError"),
    ),
    (
        "push_tensor of an object array of text",
        lambda: tc.Tape().push_tensor(np.array([["a", 1]], dtype=object)),
        TypeError,
    ),
    (
        "push_tensor of an int, Fortran-order, strided view",
        lambda: tc.Tape().push_tensor(np.asfortranarray(np.arange(24).reshape(4, 6))[:, ::2]).data,
        same_as(np.arange(24, dtype=np.float32).reshape(4, 6)[:, ::2]),
    ),
    (
        "requires_grad = 'yes'",
        lambda: setattr(tc.Tape().alloc_tensor(1, 1), "requires_grad", "yes"),
        TypeError,
    ),
    # layers
    (
        "DenseLayer(2**31-1, 2**31-1)",
        outcome_of("tc.DenseLayer(HUGE, HUGE)"),
        exits_cleanly_printing("MemoryError"),
    ),
    ("DenseLayer(None, 2)", lambda: tc.DenseLayer(None, 2), TypeError),
    ("DenseLayer('3', 2)", lambda: tc.DenseLayer("3", 2), TypeError),
    ("DenseLayer(0, 0) on a 2 x 0 input", zero_width_layer, same_as(np.zeros((2, 0)))),
    ("LeakyReLULayer(alpha=None)", lambda: tc.LeakyReLULayer(alpha=None), TypeError),
    # predict
    ("predict(None)", lambda: predict(None), TypeError),
    ("predict('abc')", lambda: predict("abc"), TypeError),
    ("predict of a scalar", lambda: predict(np.float32(1.0)), TypeError),
    ("predict of a 3-D array", lambda: predict(np.ones((2, 3, 1), np.float32)), TypeError),
    ("predict of ragged rows", lambda: predict([[1.0, 2.0, 3.0], [1.0, 2.0]]), TypeError),
    (
        "predict of an object array of text",
        lambda: predict(np.array([[1, "a", 3]], dtype=object)),
        TypeError,
    ),
    (
        "predict with 4 columns for 3 inputs",
        lambda: predict(np.ones((2, 4), np.float32)),
        RuntimeError,
    ),
    ("predict with no columns", lambda: predict(np.ones((2, 0), np.float32)), RuntimeError),
    ("predict of a 1-D array (one column)", lambda: predict(np.ones(3, np.float32)), RuntimeError),
    ("predict of int64", lambda: predict(X8.astype(np.int64)), same_as(reference(X8))),
    ("predict of float16", lambda: predict(X8.astype(np.float16)), same_as(reference(X8))),
    ("predict of bool", lambda: predict(X8 > 0), same_as(reference(X8 > 0))),
    (
        "predict of rows in reverse (negative stride)",
        lambda: predict(X8[::-1]),
        same_as(reference(X8[::-1])),
    ),
    (
        "predict of a read-only broadcast",
        lambda: predict(np.broadcast_to(X8[:1], (5, 3))),
        same_as(reference(np.repeat(X8[:1], 5, 0))),
    ),
    (
        "predict with NaN and infinite inputs",
        lambda: predict([[np.nan, 1, 1], [np.inf, 1, 1], [1, -np.inf, 0], [1, 2, 3]]),
        same_as(reference([[np.nan, 1, 1], [np.inf, 1, 1], [1, -np.inf, 0], [1, 2, 3]])),
    ),
    # Module
    ("save_weights(None)", lambda: Net().save_weights(None), TypeError),
    ("save_weights(3)", lambda: Net().save_weights(3), TypeError),
    ("load_weights(None)", lambda: Net().load_weights(None), TypeError),
    ("add_module(SGD())", lambda: tc.Module().add_module(tc.SGD()), TypeError),
    # objectives and optimizers
    ("SGD(None)", lambda: tc.SGD(None), TypeError),
    ("Adam('0.1')", lambda: tc.Adam("0.1"), TypeError),
    ("L2Regularizer([0.1])", lambda: tc.L2Regularizer([0.1]), TypeError),
    # DataLoader
    ("DataLoader(None, y)", lambda: tc.DataLoader(None, Y8, 4), TypeError),
    ("DataLoader of 3-D features", lambda: tc.DataLoader(np.ones((8, 3, 1)), Y8, 4), TypeError),
    ("DataLoader of text targets", lambda: tc.DataLoader(X8, "targets", 4), TypeError),
    ("DataLoader batch_size=None", lambda: tc.DataLoader(X8, Y8, None), TypeError),
    ("DataLoader batch_size=2.0", lambda: tc.DataLoader(X8, Y8, 2.0), TypeError),
    ("DataLoader batch_size=2**64", lambda: tc.DataLoader(X8, Y8, 2**64), TypeError),
    ("DataLoader shuffle='yes'", lambda: tc.DataLoader(X8, Y8, 4, shuffle="yes"), TypeError),
    (
        "batch_size 2**64-1 serves every row as one batch",
        one_batch_of_everything,
        equals((mse(X8, Y8), 0.0, 0)),
    ),
    (
        "batch_size 2**64-1 with drop_last serves nothing",
        lambda: traced(batch_size=2**64 - 1, drop_last=True).first_loss,
        equals(0.0),
    ),
    (
        "int, float64, Fortran and strided loader arrays train like float32",
        converted_arrays_train_like_float32,
        equals(True),
    ),
    (
        "NaN feature gives a NaN loss",
        lambda: traced(np.where(X8 == 0, np.nan, X8)).first_loss,
        is_nan,
    ),
    (
        "infinite target gives an infinite loss",
        lambda: traced(Y=np.where(Y8 == 0, np.inf, Y8)).first_loss,
        equals(np.inf),
    ),
    # JITGraph
    ("JITGraph(model=SGD())", lambda: tc.JITGraph(tc.SGD(), tc.SGD(), tc.MSELoss()), TypeError),
    (
        "JITGraph(optimizer=MSELoss())",
        lambda: tc.JITGraph(Net(), tc.MSELoss(), tc.MSELoss()),
        TypeError,
    ),
    ("JITGraph(loss_fn=SGD())", lambda: tc.JITGraph(Net(), tc.SGD(), tc.SGD()), TypeError),
    (
        "JITGraph(regularizer='l2')",
        lambda: tc.JITGraph(Net(), tc.SGD(), tc.MSELoss(), "l2"),
        TypeError,
    ),
    ("fast_fit(epochs=None)", lambda: traced().graph.fast_fit(loader(), epochs=None), TypeError),
    ("fast_fit(epochs=1.5)", lambda: traced().graph.fast_fit(loader(), epochs=1.5), TypeError),
    ("fast_fit(epochs=2**31)", lambda: traced().graph.fast_fit(loader(), epochs=2**31), TypeError),
    (
        "fast_fit(val_dataloader='val')",
        lambda: traced().graph.fast_fit(loader(), "val", epochs=1),
        TypeError,
    ),
    (
        "fast_fit(tol='small')",
        lambda: traced().graph.fast_fit(loader(), epochs=1, tol="small"),
        TypeError,
    ),
    (
        "fast_fit(n_iter_no_change=None)",
        lambda: traced().graph.fast_fit(loader(), epochs=1, n_iter_no_change=None),
        TypeError,
    ),
    (
        "trace on targets of another width",
        lambda: traced(Y=np.ones((8, 3), np.float32)),
        RuntimeError,
    ),
    (
        "trace on targets of another width, cross-entropy",
        lambda: traced(Y=np.ones((8, 3), np.float32), loss=tc.SoftmaxCrossEntropyLoss),
        RuntimeError,
    ),
    (
        "fast_loop on features of another width",
        replay_on(lambda: loader(np.ones((4, 5), np.float32), np.ones((4, 2), np.float32))),
        RuntimeError,
    ),
    (
        "evaluate on targets of another width",
        replay_on(lambda: loader(X8, np.ones((8, 3), np.float32)), "evaluate"),
        RuntimeError,
    ),
    (
        "fast_fit on a validation loader of another width",
        replay_on(
            lambda: loader(np.ones((4, 5), np.float32), np.ones((4, 2), np.float32)), "fast_fit"
        ),
        RuntimeError,
    ),
    ("graph trains on after a refused batch", trains_after_a_refused_batch, equals(True)),
    ("weights given another shape after tracing", weights_resized_after_tracing, RuntimeError),
    (
        "Python op gives its output another shape in a replay",
        python_op_reshapes_its_output,
        RuntimeError,
    ),
    (
        "graph traced again from an op while fast_loop replays it",
        isolated(RETRACE_DURING_REPLAY),
        exits_cleanly_printing("returned", "RuntimeError"),
    ),
]


@pytest.mark.parametrize("call, expected", [pytest.param(c, e, id=d) for d, c, e in CASES])
def test_bad_input(call, expected):
    if isinstance(expected, type) and issubclass(expected, BaseException):
        with pytest.raises(expected):
            call()
    else:
        assert expected(call())
