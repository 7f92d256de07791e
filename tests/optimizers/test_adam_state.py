"""Adam.get_state and Adam.set_state (AdamW's too): the moments and step count
read out, and put back into another optimizer so that training goes on exactly as
before."""

import numpy as np
import pytest
from support.models import Sequential, dense

import tarvok_core as tc

F32 = np.float32


def two_layer_model(seed=0):
    rng = np.random.default_rng(seed)
    return Sequential(
        dense(rng.uniform(-0.5, 0.5, (3, 4)), rng.uniform(-0.1, 0.1, (1, 4))),
        tc.ReLULayer(),
        dense(rng.uniform(-0.5, 0.5, (4, 2)), rng.uniform(-0.1, 0.1, (1, 2))),
    )


def batches(first, last, rows=5):
    """Loader over batches first..last-1 of one fixed data set, in order."""
    rng = np.random.default_rng(7)
    X = rng.standard_normal((40, 3)).astype(F32)
    Y = rng.standard_normal((40, 2)).astype(F32)
    return tc.DataLoader(X[first * rows : last * rows], Y[first * rows : last * rows], rows, False)


def copy_weights(source, target):
    for src, dst in zip(source.parameters(), target.parameters()):
        dst.data = src.data.copy()


# AdamW keeps Adam's state: its decay adds none.
ADAMS = {
    "Adam": lambda: tc.Adam(0.01),
    "AdamW": lambda: tc.AdamW(0.01, beta1=0.8, weight_decay=0.3),
}


def bound_adam(model=None, make=ADAMS["Adam"]):
    """An Adam bound to `model`'s parameters by a trace, with its state."""
    model = model or two_layer_model()
    adam = make()
    tc.JITGraph(model, adam, tc.MSELoss()).trace_batch(batches(0, 1))
    return adam, model


def test_first_step_state_by_hand():
    # w = 1, b = 0, x = 1, target 0.75: both gradients are 0.5 (see the Adam by
    # hand test), so m = (1 - 0.9) 0.5 and v = 0.25 (1 - 0.999), in float32.
    layer = dense([[1.0]], [[0.0]])
    adam = tc.Adam()
    assert adam.get_state() == (0, [], [])
    loader = tc.DataLoader(np.ones((1, 1)), np.full((1, 1), 0.75), batch_size=1)
    tc.JITGraph(layer, adam, tc.MSELoss()).trace_batch(loader)
    step, m, v = adam.get_state()
    assert step == 1
    expected_m = (F32(1) - F32(0.9)) * F32(0.5)
    expected_v = F32(0.25) * (F32(1) - F32(0.999))
    for moments, expected in ((m, expected_m), (v, expected_v)):
        assert [a.dtype for a in moments] == [F32, F32]
        np.testing.assert_array_equal(moments, [[[expected]], [[expected]]])


@pytest.mark.parametrize("name", ADAMS)
def test_state_moved_to_a_new_optimizer_continues_exactly(name):
    # One run over batches 0-7, against the same run stopped after batch 3 and
    # continued by a new model, optimizer and graph that got the weights and the
    # state. The new graph's trace takes a step of its own: it is undone before
    # the state goes in, and the batch is replayed.
    make = ADAMS[name]
    whole = two_layer_model()
    graph = tc.JITGraph(whole, make(), tc.MSELoss())
    loader = batches(0, 8)
    graph.trace_batch(loader)
    graph.fast_loop(loader)

    first = two_layer_model()
    adam = make()
    graph = tc.JITGraph(first, adam, tc.MSELoss())
    loader = batches(0, 4)
    graph.trace_batch(loader)
    graph.fast_loop(loader)
    state = adam.get_state()
    assert state[0] == 4

    second = two_layer_model(seed=1)
    resumed = make()
    graph = tc.JITGraph(second, resumed, tc.MSELoss())
    loader = batches(4, 8)
    graph.trace_batch(loader)
    copy_weights(first, second)
    resumed.set_state(*state)
    loader.reset()
    graph.fast_loop(loader)

    for a, b in zip(whole.parameters(), second.parameters()):
        np.testing.assert_array_equal(a.data, b.data)
    assert resumed.get_state()[0] == 8


@pytest.mark.parametrize(
    "make, largest",
    [
        (ADAMS["Adam"], 2**31 - 1),
        (ADAMS["AdamW"], 2**31 - 1),
        (lambda: tc.ScaledStepAdam(0.01), 2**63 - 1),
    ],
    ids=["Adam", "AdamW", "ScaledStepAdam"],
)
def test_step_count_holds_at_its_largest_value(make, largest):
    # Long before either count, both bias corrections are exactly 1: the steps taken
    # from the largest count, which cannot grow, are those taken from a million.
    trained = []
    for start in (10**6, largest):
        model = two_layer_model()
        optimizer = make()
        graph = tc.JITGraph(model, optimizer, tc.MSELoss())
        loader = batches(0, 8)
        graph.trace_batch(loader)
        _, m, v = optimizer.get_state()
        optimizer.set_state(start, m, v)
        loader.reset()
        graph.fast_loop(loader)
        state = optimizer.get_state()
        assert state[0] == min(start + 8, largest)
        optimizer.set_state(*state)  # what get_state returns is accepted back
        trained.append(model)
    for a, b in zip(*(model.parameters() for model in trained)):
        assert np.isfinite(a.data).all()
        np.testing.assert_array_equal(a.data, b.data)


def test_get_state_returns_copies():
    adam, _ = bound_adam()
    _, m, v = adam.get_state()
    m[0][...] = 5.0
    v[0][...] = 5.0
    _, m_again, v_again = adam.get_state()
    assert not np.any(m_again[0] == 5.0) and not np.any(v_again[0] == 5.0)


def shapes_of(model):
    return [p.data.shape for p in model.parameters()]


def moments(model, fill=0.0):
    return [np.full(shape, fill, F32) for shape in shapes_of(model)]


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda s, mdl: (-1, s[1], s[2]), r"step must be >= 0, got -1\."),
        (lambda s, mdl: (s[0], s[1][:-1], s[2]), "bound to 4 parameters, but the state has 3 "),
        (lambda s, mdl: (s[0], s[1], [*s[2], s[2][0]]), r"4 first and 5 second moments\.$"),
        (
            lambda s, mdl: (s[0], [s[1][0], np.zeros((4, 3), F32), *s[1][2:]], s[2]),
            r"parameter 1 has shape \(1, 4\) but its first moment has shape \(4, 3\)\.",
        ),
        (
            lambda s, mdl: (s[0], s[1], [*s[2][:3], np.zeros((2, 1), F32)]),
            r"parameter 3 has shape \(1, 2\) but its second moment has shape \(2, 1\)\.",
        ),
        (
            lambda s, mdl: (s[0], s[1], moments(mdl, -1e-30)),
            "second moment of parameter 0 holds a value that is negative or not finite",
        ),
        (
            lambda s, mdl: (s[0], s[1], moments(mdl, np.nan)),
            "second moment of parameter 0 holds a value that is negative or not finite",
        ),
        (
            lambda s, mdl: (s[0], moments(mdl, np.inf), s[2]),
            "first moment of parameter 0 holds a value that is not finite",
        ),
    ],
    ids=[
        "negative-step",
        "too-few-first",
        "too-many-second",
        "first-shape",
        "second-shape",
        "negative-second",
        "nan-second",
        "inf-first",
    ],
)
@pytest.mark.parametrize("name", ADAMS)
def test_refused_state_changes_nothing(change, message, name):
    adam, model = bound_adam(make=ADAMS[name])
    before = adam.get_state()
    with pytest.raises(RuntimeError, match=f"^{name}.set_state: .*" + message):
        adam.set_state(*change(before, model))
    after = adam.get_state()
    assert after[0] == before[0]
    for a, b in zip(before[1] + before[2], after[1] + after[2]):
        np.testing.assert_array_equal(a, b)


def test_unbound_optimizer_asks_for_a_trace():
    model = two_layer_model()
    with pytest.raises(RuntimeError, match=r"bound to 0 parameters.*Trace a batch with it first"):
        tc.Adam().set_state(3, moments(model), moments(model))
    # No parameters and an empty state agree: only the step count changes.
    adam = tc.Adam()
    adam.set_state(step=3, m=[], v=[])
    assert adam.get_state() == (3, [], [])


@pytest.mark.parametrize(
    "args",
    [(1.5, [], []), (1, None, []), (1, [], [np.zeros((2, 2, 2))]), (2**31, [], [])],
    ids=["float-step", "none-moments", "3d-moment", "step-out-of-range"],
)
def test_unconvertible_state_is_a_type_error(args):
    with pytest.raises(TypeError):
        tc.Adam().set_state(*args)


def test_sgd_has_no_state():
    assert not hasattr(tc.SGD(), "get_state") and not hasattr(tc.SGD(), "set_state")
