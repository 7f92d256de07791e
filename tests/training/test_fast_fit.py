"""JITGraph.fast_fit: progress lines, early stopping and restoration of the best weights.

Most tests drive the monitored loss with a scripted Python op: every time the op
runs forward it writes the next value v of a script into all rows of the model's
output, so MSELoss against zero targets is v**2 whatever the weights are.
Its backward ignores the loss and adds a fixed gradient, so the weights move by the
same step every training batch and each epoch leaves distinct weights behind.

fast_fit's epoch is `reset + fast_loop` on the training loader followed, with a
validation loader, by `reset + evaluate` on it; running that by hand on an identical
seeded setup gives the weights after every epoch.
"""

import contextlib
import io
import math
import re

import numpy as np
import pytest
from support.weights import assert_bits_equal, snapshot

import tarvok_core as tc

EARLY_STOP = "Early stopping triggered at epoch {}. Restoring best weights."


class Scripted(tc.Op):
    def __init__(self, inp, out, script):
        tc.Op.__init__(self)
        self.inp, self.out, self.script = inp, out, script

    def forward(self):
        value = self.script.pop(0)
        if isinstance(value, Exception):
            raise value
        self.out.data = np.full((self.inp.data.shape[0], 1), value, dtype=np.float32)

    def backward(self):
        g = self.inp.grad
        g += 0.125


class ScriptedModel(tc.Module):
    def __init__(self, script):
        tc.Module.__init__(self)
        self.dense = self.add_module(tc.DenseLayer(2, 1))
        self.script = script

    def forward(self, tape, x):
        h = self.dense(tape, x)
        out = tape.alloc_tensor(h.data.shape[0], 1, True)
        self.op = Scripted(h, out, self.script)
        self.op.forward()
        tape.record_op(self.op)
        return out


def rows(n):
    X = (np.arange(2 * n, dtype=np.float32).reshape(n, 2) - n) / 8.0
    return tc.DataLoader(X, np.zeros((n, 1), np.float32), 4, shuffle=False)


def setup(script, train_rows=4, val_rows=None):
    """A traced graph; the trace itself consumes the first script entry."""
    tc.set_seed(21)
    model = ScriptedModel(list(script))
    train = rows(train_rows)
    val = rows(val_rows) if val_rows is not None else None
    graph = tc.JITGraph(model, tc.SGD(0.5), tc.MSELoss())
    graph.trace_batch(train)
    return model, graph, train, val


def epoch_snapshots(script, epochs, train_rows=4, val_rows=None):
    """Weights after each of `epochs` epochs, replayed by hand."""
    model, graph, train, val = setup(script, train_rows, val_rows)
    snapshots = []
    for _ in range(epochs):
        train.reset()
        graph.fast_loop(train)
        if val is not None:
            val.reset()
            graph.evaluate(val)
        snapshots.append(snapshot(model))
    return snapshots


def values_for(losses):
    # MSELoss of a constant output v against zero targets is v**2.
    return [math.sqrt(loss) for loss in losses]


def differs(a, b):
    return any(not np.array_equal(x, y) for x, y in zip(a, b))


# ---------------------------------------------------------------- progress lines


def test_progress_lines_with_and_without_validation(capfd):
    # Two training batches per epoch: outputs 0.5 and 1.0 give losses 0.25 and 1,
    # whose mean is 0.625; validation outputs 0.25 and 0.001 give 0.0625 and a
    # loss of about 1e-06, printed in exponent form.
    script = [0.0, 0.5, 1.0, 0.25, 0.5, 1.0, 0.001]
    _model, graph, train, val = setup(script, train_rows=8, val_rows=4)
    capfd.readouterr()
    graph.fast_fit(train, val, epochs=2, n_iter_no_change=5)
    assert capfd.readouterr().out == (
        "Epoch 0 | Train Loss: 0.625 | Val Loss: 0.0625\n"
        "Epoch 1 | Train Loss: 0.625 | Val Loss: 1e-06\n"
    )

    # Without validation the training loss is monitored; 1.5**2 = 2.25 and 0.75**2 =
    # 0.5625 give 1.40625 (six significant digits: 1.40625).
    _model, graph, train, _ = setup([0.0, 1.5, 0.75, 1.0, 1.0], train_rows=8)
    capfd.readouterr()
    graph.fast_fit(train, None, epochs=2, n_iter_no_change=5)
    assert capfd.readouterr().out == ("Epoch 0 | Train Loss: 1.40625\nEpoch 1 | Train Loss: 1\n")


@pytest.mark.parametrize(
    "epochs, printed",
    [
        (5, list(range(5))),
        (25, list(range(0, 25, 2))),
        (100, [*list(range(0, 100, 10)), 99]),
    ],
)
def test_progress_cadence(capfd, epochs, printed):
    tc.set_seed(2)
    X = np.linspace(-1, 1, 8, dtype=np.float32).reshape(4, 2)
    train = tc.DataLoader(X, X[:, :1] * 3, 4, shuffle=False)
    graph = tc.JITGraph(tc.DenseLayer(2, 1), tc.SGD(0.01), tc.MSELoss())
    graph.trace_batch(train)
    capfd.readouterr()
    graph.fast_fit(train, epochs=epochs, n_iter_no_change=epochs + 1)
    lines = capfd.readouterr().out.splitlines()
    assert all(re.fullmatch(r"Epoch \d+ \| Train Loss: \S+", line) for line in lines), lines
    assert [int(line.split()[1]) for line in lines] == printed


def test_verbose_false_prints_nothing(capfd):
    # Validation losses 1, 4, 4: epochs 1 and 2 miss, so the run stops after epoch 2.
    model, graph, train, val = setup([0.0, 0.0, 1.0, 0.0, 2.0, 0.0, 2.0], val_rows=4)
    capfd.readouterr()
    graph.fast_fit(train, val, epochs=5, n_iter_no_change=2, verbose=False)
    assert capfd.readouterr() == ("", "")
    assert model.script == []


@pytest.mark.parametrize("epochs", [0, -3])
def test_nonpositive_epochs_do_nothing(capfd, epochs):
    model, graph, train, val = setup([0.5, 1.0, 1.0], train_rows=10, val_rows=4)
    before = snapshot(model)
    capfd.readouterr()
    graph.fast_fit(train, val, epochs=epochs)
    assert capfd.readouterr().out == ""
    assert_bits_equal(snapshot(model), before)
    assert model.script == [1.0, 1.0]
    # No reset happened: the traced batch stays consumed and 2 of 3 batches remain.
    assert graph.fast_loop(train)[1] == 2


def test_progress_goes_through_sys_stdout(capfd):
    # Notebooks show what is written to sys.stdout, not to the process's standard
    # output; the lines must reach a replaced sys.stdout and nothing else.
    script = [0.0, 0.5, 1.0, 0.25, 0.5, 1.0, 0.001]
    _model, graph, train, val = setup(script, train_rows=8, val_rows=4)
    capfd.readouterr()
    shown = io.StringIO()
    with contextlib.redirect_stdout(shown):
        graph.fast_fit(train, val, epochs=2, n_iter_no_change=5)
    assert shown.getvalue() == (
        "Epoch 0 | Train Loss: 0.625 | Val Loss: 0.0625\n"
        "Epoch 1 | Train Loss: 0.625 | Val Loss: 1e-06\n"
    )
    assert capfd.readouterr() == ("", "")


# ---------------------------------------------------------------- early stopping

DEFAULT_TOL = float(np.float32(1e-4))
NAN = float("nan")

# (monitored losses per epoch, epochs, tol, n_iter_no_change, best epoch or None,
#  epoch at which early stopping triggers or None)
STOPPING_CASES = [
    pytest.param([1.0, 0.9, 0.95, 0.91], 10, DEFAULT_TOL, 2, 1, 3, id="stops-after-two-misses"),
    pytest.param([0.5, 0.4, 0.45], 3, DEFAULT_TOL, 10, 1, None, id="restores-without-stopping"),
    # 1 - 0.25 equals tol exactly; 0.25 - 0.0625 exceeds it.
    pytest.param([1.0, 0.25, 0.0625, 0.0625], 4, 0.75, 5, 2, None, id="improvement-equal-to-tol"),
    pytest.param([0.25, 0.25], 2, 0.0, 1, 0, 1, id="equal-loss-is-no-improvement"),
    pytest.param([1.0, 0.99995], 2, DEFAULT_TOL, 1, 0, 1, id="below-default-tol"),
    # Worse by 0.3125 < 0.5 counts; worse again by 1.0 does not.
    pytest.param([0.25, 0.5625, 1.5625], 3, -0.5, 1, 1, 2, id="negative-tol"),
    pytest.param([1.0, 2.0], 3, DEFAULT_TOL, 0, 0, 1, id="n_iter_no_change-zero"),
    pytest.param([1.0, 2.0], 3, DEFAULT_TOL, -4, 0, 1, id="n_iter_no_change-negative"),
    pytest.param([NAN, 0.5, NAN, NAN], 4, DEFAULT_TOL, 5, 1, None, id="nan-never-improves"),
    pytest.param([NAN, NAN, NAN], 5, DEFAULT_TOL, 3, None, 2, id="all-nan-restores-nothing"),
]


@pytest.mark.parametrize("losses, epochs, tol, patience, best, stop", STOPPING_CASES)
@pytest.mark.parametrize("validate", [False, True], ids=["train-monitored", "val-monitored"])
def test_early_stopping_and_best_weight_restoration(
    capfd, losses, epochs, tol, patience, best, stop, validate
):
    values = values_for(losses)
    # With validation, training batches output 0, so only the validation batches vary.
    interleaved = [v for value in values for v in (0.0, value)]
    script = [0.0, *(interleaved if validate else values)]
    model, graph, train, val = setup(script, val_rows=4 if validate else None)
    capfd.readouterr()

    graph.fast_fit(train, val, epochs=epochs, tol=tol, n_iter_no_change=patience)

    out = capfd.readouterr().out.splitlines()
    ran = len(losses)
    assert model.script == [], "fast_fit ran fewer epochs than expected"
    assert len(out) == ran + (stop is not None)  # every epoch printed (epochs <= 10)
    if stop is None:
        assert not any(line.startswith("Early stopping") for line in out)
    else:
        assert out[-1] == EARLY_STOP.format(stop)

    # The history holds what was monitored, epoch by epoch, and the restored epoch.
    history = graph.history
    monitored = history["val_loss"] if validate else history["train_loss"]
    np.testing.assert_allclose(monitored, losses, rtol=1e-6, equal_nan=True)
    if validate:
        assert history["train_loss"] == [0.0] * ran
    else:
        assert history["val_loss"] is None
    assert history["best_epoch"] == best

    snapshots = epoch_snapshots(script, ran, val_rows=4 if validate else None)
    if best is None:
        assert_bits_equal(snapshot(model), snapshots[-1])
    else:
        assert differs(snapshots[best], snapshots[-1])
        assert_bits_equal(snapshot(model), snapshots[best])


def batchless(kind):
    X = np.zeros((3, 2), np.float32)
    if kind == "no_rows":
        return tc.DataLoader(X[:0], np.zeros((0, 1), np.float32), 4)
    # Three rows, batches of four, the short batch dropped: no batch at all.
    return tc.DataLoader(X, np.zeros((3, 1), np.float32), 4, shuffle=False, drop_last=True)


@pytest.mark.parametrize("kind", ["no_rows", "drop_last_short"])
@pytest.mark.parametrize("which", ["dataloader", "val_dataloader"])
def test_a_loader_without_batches_is_refused_before_training(capfd, which, kind):
    # An epoch without a batch has no loss; reporting 0 for it would count as an
    # improvement and, with a large n_iter_no_change, spin through empty epochs.
    model, graph, train, _ = setup([0.0] * 5)
    before = snapshot(model)
    loaders = {"dataloader": train, "val_dataloader": None}
    loaders[which] = batchless(kind)
    capfd.readouterr()
    with pytest.raises(RuntimeError, match=f"fast_fit: {which} yields no batch in an epoch"):
        graph.fast_fit(
            loaders["dataloader"], loaders["val_dataloader"], epochs=1000, n_iter_no_change=1000
        )
    assert capfd.readouterr().out == ""
    assert_bits_equal(snapshot(model), before)


def test_exception_ends_the_run_without_restoring():
    # Epoch 0 is the best; the op fails in epoch 3, after three updates.
    losses = [0.25, 1.0, 1.0]
    script = [0.0, *values_for(losses), LookupError("script failed")]
    model, graph, train, _ = setup(script)
    with pytest.raises(LookupError, match="script failed"):
        graph.fast_fit(train, epochs=10, n_iter_no_change=5, verbose=False)
    snapshots = epoch_snapshots(script[:-1], 3)
    assert differs(snapshots[0], snapshots[2])
    assert_bits_equal(snapshot(model), snapshots[2])


# ---------------------------------------------------------------- history


def test_history_before_and_after_runs():
    # Validation losses 1, 4, 4 with patience 2: epoch 0 is best, the run stops at 2.
    _model, graph, train, val = setup([0.0, 0.0, 1.0, 0.0, 2.0, 0.0, 2.0], val_rows=4)
    assert graph.history is None
    graph.fast_fit(train, val, epochs=5, n_iter_no_change=2, verbose=False)
    assert graph.history == {
        "train_loss": [0.0, 0.0, 0.0],
        "val_loss": [1.0, 4.0, 4.0],
        "best_epoch": 0,
        "learning_rate": [0.5, 0.5, 0.5],
    }
    # Each run starts its own history, even one that runs no epoch.
    graph.fast_fit(train, epochs=0)
    assert graph.history == {
        "train_loss": [],
        "val_loss": None,
        "best_epoch": None,
        "learning_rate": [],
    }
    with pytest.raises(AttributeError):
        graph.history = {}


def test_history_of_a_failed_run_keeps_its_epochs():
    losses = [0.25, 1.0, 1.0]
    script = [0.0, *values_for(losses), LookupError("script failed")]
    _model, graph, train, _ = setup(script)
    with pytest.raises(LookupError, match="script failed"):
        graph.fast_fit(train, epochs=10, n_iter_no_change=5, verbose=False)
    # Nothing was put back, so no epoch is the restored one.
    assert graph.history == {
        "train_loss": losses,
        "val_loss": None,
        "best_epoch": None,
        "learning_rate": [0.5] * len(losses),
    }
