"""The cross-entropies' values and gradients element by element: the binary
cross-entropy against a float64 reference over the whole float32 range of logits
(PyTorch's BCEWithLogits too, where it is installed), and every value's bits
independent of where it sits in the batch and of the batch's row count."""

import numpy as np
import pytest
from support.floats import F32, TINY, ulps

import tarvok_core as tc


def _logits():
    # A grid over both signs up to where e^-|z| is 0 in float32, logarithmic steps
    # down to the subnormals, and the points where e^-|z| turns subnormal and 0.
    grid = np.linspace(0, 120, 2401)
    small = np.geomspace(TINY, 1.0, 400)
    special = [0.0, TINY, 1e-40, 1e-30, 87.3, 88.7, 103.9, 104.0, 200.0, 1e4, 1e30]
    z = np.concatenate([grid, small, special]).astype(F32)
    return np.concatenate([z, -z])


def _references(z, t):
    z, t = z.astype(np.float64), np.float64(t)
    e = np.exp(-np.abs(z))
    loss = np.maximum(z, 0) - z * t + np.log1p(e)
    up = np.where(z >= 0, 1 / (1 + e), e / (1 + e))  # sigmoid(z)
    down = np.where(z >= 0, e / (1 + e), 1 / (1 + e))  # sigmoid(-z)
    return loss, (1 - t) * up, t * down


def _bce(tape, z, t, weights=None):
    """BinaryCrossEntropyLoss on (rows, columns) logits: the loss and the gradient."""
    p = tape.push_tensor(z)
    targets = tape.push_tensor(t, requires_grad=False)
    loss = tc.BinaryCrossEntropyLoss()
    if weights is None:
        return loss.forward(p, targets), np.array(p.grad)
    return loss.forward_weighted(p, targets, weights), np.array(p.grad)


# 0.3 as a float32 target: the reference takes the same value.
@pytest.mark.parametrize("target", [0.0, 1.0, float(F32(0.3))], ids=["0", "1", "0.3"])
def test_binary_cross_entropy_is_within_two_ulps_of_float64(tape, target):
    z = _logits()
    loss, positive, negative = _references(z, target)
    # One row: each column's gradient is its own, times 1.
    _, grad = _bce(tape, z[None, :], np.full((1, z.size), target, F32))
    values = np.array([_bce(tape, z[None, k : k + 1], [[target]])[0] for k in range(z.size)])
    assert ulps(values, loss).max() <= 2
    if target in (0.0, 1.0):
        # One term vanishes: the gradient keeps its relative accuracy even where
        # sigmoid(z) rounds to 1 (a confident prediction's small gradient).
        assert ulps(grad[0], positive - negative).max() <= 2
    else:
        # A difference of two terms that cancel where sigmoid(z) = t: within a few
        # ulps of the larger.
        error = np.abs(grad[0] - (positive - negative))
        assert (error / np.spacing(np.maximum(positive, negative).astype(F32))).max() <= 4


def test_binary_cross_entropy_gradient_matches_torch():
    torch = pytest.importorskip("torch")
    rng = np.random.default_rng(4)
    z = _logits()[None, :]
    t = rng.choice([0.0, 1.0, 0.3], z.shape).astype(F32)
    zt = torch.tensor(z, dtype=torch.float64, requires_grad=True)
    torch.nn.BCEWithLogitsLoss()(zt, torch.tensor(t, dtype=torch.float64)).backward()
    _, grad = _bce(tc.Tape(), z, t)
    # PyTorch's mean is over every value, this loss's over rows (here one).
    want = zt.grad.numpy() * z.size
    np.testing.assert_allclose(grad, want, rtol=3e-7, atol=2e-7)


@pytest.mark.parametrize("target", [0.0, 1.0])
def test_special_logits(tape, target):
    z = np.array([[np.inf, -np.inf, np.nan, 0.0, -0.0, 1e30, -1e30]], F32)
    t = np.full(z.shape, target, F32)
    _, grad = _bce(tape, z, t)
    # sigmoid(z) - t (times 1, the one row's share): its limits at the
    # infinities, NaN for NaN.
    up = np.array([1.0, 0.0, np.nan, 0.5, 0.5, 1.0, 0.0])
    np.testing.assert_array_equal(grad[0], up - target)
    assert np.isnan(_bce(tape, z[:, 2:3], t[:, 2:3])[0])


def _softmax(tape, z, t, weights):
    p = tape.push_tensor(z)
    value = tc.SoftmaxCrossEntropyLoss().forward_weighted(
        p, tape.push_tensor(t, requires_grad=False), weights
    )
    return value, np.array(p.grad)


def _binary_targets(rng, shape):
    return (rng.uniform(size=shape) > 0.5).astype(F32)


def _one_hot_targets(rng, shape):
    return np.eye(shape[1], dtype=F32)[rng.integers(0, shape[1], shape[0])]


LOSSES = {"bce": (_bce, _binary_targets), "softmax": (_softmax, _one_hot_targets)}


# Rows narrower and wider than a vector of floats, and rows that straddle one.
@pytest.mark.parametrize(
    "name, columns",
    [("bce", 1), ("bce", 3), ("bce", 10), ("softmax", 3), ("softmax", 10), ("softmax", 21)],
)
def test_a_row_has_the_same_bits_in_any_batch(tape, name, columns):
    # One row of logits, placed at every position of batches of several sizes,
    # the other rows random: weighted 1 and the others 0, its gradient row and the
    # loss are its own, whichever of its values share a packet with other rows'
    # and wherever in memory the row begins.
    run, targets = LOSSES[name]
    rng = np.random.default_rng(columns)
    # Logits far apart: exponentials of shifted logits down to about -60, where
    # one exponential's rounding differs from another's more often than not.
    row = rng.normal(0, 20, (1, columns)).astype(F32)
    target = targets(rng, (1, columns))
    want_loss, want = run(tape, row, target, np.ones(1, F32))
    for rows in (2, 5, 17, 33):
        for at in range(rows):
            z = rng.normal(0, 20, (rows, columns)).astype(F32)
            t = targets(rng, (rows, columns))
            z[at], t[at] = row[0], target[0]
            weights = np.zeros(rows, F32)
            weights[at] = 1.0
            loss, grad = run(tape, z, t, weights)
            assert grad[at].tobytes() == want[0].tobytes(), (rows, at)
            assert loss == want_loss, (rows, at)
