"""MomentumSGD, ScaledStepAdam and the learning-rate setter, and the batch-scaled
weights-only L2 penalty, driven through the training graph against NumPy
references of scikit-learn's update rules."""

import copy
import math

import numpy as np
import pytest
from support.models import dense

import tarvok_core as tc

F32 = np.float32
_rng = np.random.default_rng(5)
X = _rng.uniform(-1, 1, (6, 4)).astype(F32)
Y = _rng.uniform(-1, 1, (6, 3)).astype(F32)
W0 = _rng.uniform(-1, 1, (4, 3)).astype(F32)
B0 = _rng.uniform(-1, 1, (1, 3)).astype(F32)


def gradients(w, b, X, Y, alpha=0.0):
    # SquaredErrorLoss seeds (P - T) / rows; the penalty adds alpha / rows * w.
    G = (X.astype(float) @ w + b - Y) / len(X)
    return [X.T @ G + alpha / len(X) * w, G.sum(axis=0, keepdims=True)]


class MomentumReference:
    def __init__(self, lr, momentum, nesterov):
        self.lr, self.momentum, self.nesterov, self.v = lr, momentum, nesterov, None

    def step(self, params, grads):
        if self.v is None:
            self.v = [np.zeros_like(p) for p in params]
        self.v = [self.momentum * v - self.lr * g for v, g in zip(self.v, grads)]
        updates = (
            [self.momentum * v - self.lr * g for v, g in zip(self.v, grads)]
            if self.nesterov
            else self.v
        )
        return [p + u for p, u in zip(params, updates)]


class AdamReference:
    def __init__(self, lr, beta_1, beta_2, epsilon):
        self.lr, self.b1, self.b2, self.eps = lr, beta_1, beta_2, epsilon
        self.t, self.m, self.v = 0, None, None

    def step(self, params, grads):
        if self.m is None:
            self.m = [np.zeros_like(p) for p in params]
            self.v = [np.zeros_like(p) for p in params]
        self.t += 1
        self.m = [self.b1 * m + (1 - self.b1) * g for m, g in zip(self.m, grads)]
        self.v = [self.b2 * v + (1 - self.b2) * g**2 for v, g in zip(self.v, grads)]
        lr = self.lr * math.sqrt(1 - self.b2**self.t) / (1 - self.b1**self.t)
        return [p - lr * m / (np.sqrt(v) + self.eps) for p, m, v in zip(params, self.m, self.v)]


CASES = [
    pytest.param(
        lambda: tc.MomentumSGD(0.1, 0.9, True), MomentumReference(0.1, 0.9, True), id="nesterov"
    ),
    pytest.param(
        lambda: tc.MomentumSGD(0.1, 0.5, False), MomentumReference(0.1, 0.5, False), id="momentum"
    ),
    pytest.param(
        lambda: tc.MomentumSGD(0.1, 0.0, False), MomentumReference(0.1, 0.0, False), id="plain"
    ),
    pytest.param(tc.ScaledStepAdam, AdamReference(0.001, 0.9, 0.999, 1e-8), id="adam_default"),
    # A large epsilon shows where it sits: added to sqrt(v), not to sqrt(v_hat).
    pytest.param(
        lambda: tc.ScaledStepAdam(0.05, beta_1=0.5, beta_2=0.9, epsilon=0.1),
        AdamReference(0.05, 0.5, 0.9, 0.1),
        id="adam_options",
    ),
]


@pytest.mark.parametrize("alpha", [0.0, 0.3], ids=["no_penalty", "weights_penalty"])
@pytest.mark.parametrize("make, reference", CASES)
def test_updates_follow_scikit_learns_rules(make, reference, alpha):
    layer = dense(W0, B0)
    regularizer = tc.WeightL2Regularizer(alpha, [0]) if alpha else None
    graph = tc.JITGraph(layer, make(), tc.SquaredErrorLoss(), regularizer)
    loader = tc.DataLoader(X, Y, batch_size=2, shuffle=False)
    graph.trace_batch(loader)
    for _ in range(3):
        graph.fast_loop(loader)
        loader.reset()
    # The references are built once per parameter set; start each run afresh.
    reference = copy.deepcopy(reference)
    # Nine steps: the trace (rows 0-1), then batches 2 and 4, then two more epochs.
    params = [W0.astype(float), B0.astype(float)]
    for start in [0, 2, 4] * 3:
        rows = slice(start, start + 2)
        params = reference.step(params, gradients(*params, X[rows], Y[rows], alpha))
    np.testing.assert_allclose(layer.get_weights(), params[0], rtol=2e-4, atol=2e-6)
    np.testing.assert_allclose(layer.get_bias(), params[1], rtol=2e-4, atol=2e-6)


@pytest.mark.parametrize(
    "make",
    # Without momentum, so that a zero step size freezes the parameters.
    # AdamW decays by a multiple of the step size: a zero step size stops that too.
    [
        lambda: tc.SGD(0.4),
        lambda: tc.MomentumSGD(0.4, 0.0, False),
        tc.ScaledStepAdam,
        lambda: tc.AdamW(weight_decay=0.5),
    ],
)
def test_learning_rate_changes_between_epochs_without_retracing(make):
    optimizer = make()
    assert optimizer.learning_rate == pytest.approx(optimizer.learning_rate)  # readable
    layer = dense(W0, B0)
    graph = tc.JITGraph(layer, optimizer, tc.SquaredErrorLoss())
    loader = tc.DataLoader(X, Y, batch_size=6, shuffle=False)
    graph.trace_batch(loader)
    optimizer.learning_rate = 0.0
    assert optimizer.learning_rate == 0.0
    before = layer.get_weights()
    loader.reset()
    graph.fast_loop(loader)
    np.testing.assert_array_equal(layer.get_weights(), before)
    optimizer.learning_rate = 0.25
    assert optimizer.learning_rate == 0.25
    loader.reset()
    graph.fast_loop(loader)
    assert not np.array_equal(layer.get_weights(), before)


@pytest.mark.parametrize("fan_in, fan_out", [(3, 5), (7, 5), (16, 9)])
def test_weight_penalty_sums_every_weight(fan_in, fan_out):
    # Sizes below, across and at multiples of the penalty's partial-sum width.
    rng = np.random.default_rng(fan_in * fan_out)
    W = rng.uniform(-1, 1, (fan_in, fan_out)).astype(F32)
    X_ = rng.uniform(-1, 1, (4, fan_in)).astype(F32)
    Y_ = rng.uniform(-1, 1, (4, fan_out)).astype(F32)
    alpha = 0.25
    with_penalty = tc.JITGraph(
        dense(W, np.zeros((1, fan_out), F32)),
        tc.SGD(0.0),
        tc.SquaredErrorLoss(),
        tc.WeightL2Regularizer(alpha, [0]),
    ).trace_batch(tc.DataLoader(X_, Y_, batch_size=4, shuffle=False))
    without = tc.JITGraph(
        dense(W, np.zeros((1, fan_out), F32)), tc.SGD(0.0), tc.SquaredErrorLoss()
    ).trace_batch(tc.DataLoader(X_, Y_, batch_size=4, shuffle=False))
    expected = alpha / 4 * 0.5 * float((W.astype(float) ** 2).sum())
    assert with_penalty - without == pytest.approx(expected, rel=1e-5)


def test_weight_penalty_skips_biases_and_scales_with_the_batch_weight():
    layer = dense(W0, B0)
    w, b = layer.parameters()
    w.grad[...] = 0
    b.grad[...] = 0
    regularizer = tc.WeightL2Regularizer(alpha=0.5, positions=[0])
    # Through a graph with zero learning rate: the penalty for a batch of 2 rows
    # with sample weights 1 and 3 is divided by their sum, 4.
    graph = tc.JITGraph(layer, tc.SGD(0.0), tc.SquaredErrorLoss(), regularizer)
    loader = tc.DataLoader(X[:2], Y[:2], batch_size=2, shuffle=False, sample_weight=[1.0, 3.0])
    loss = graph.trace_batch(loader)
    data = tc.SquaredErrorLoss()
    tape = tc.Tape(record_ops=False)
    pred = tape.push_tensor(X[:2] @ W0 + B0)
    data_loss = data.forward_weighted(pred, tape.push_tensor(Y[:2]), np.array([1.0, 3.0]))
    assert loss == pytest.approx(
        data_loss + 0.5 / 4 * 0.5 * float((W0.astype(float) ** 2).sum()), rel=1e-5
    )
    with pytest.raises(RuntimeError, match="position 5 is past the 2 parameters"):
        tc.JITGraph(
            dense(W0, B0), tc.SGD(), tc.MSELoss(), tc.WeightL2Regularizer(1.0, [5])
        ).trace_batch(tc.DataLoader(X, Y, batch_size=2))
    with pytest.raises(RuntimeError, match="positions must be >= 0"):
        tc.WeightL2Regularizer(1.0, [-1])


NAN, INF = float("nan"), float("inf")

OUT_OF_RANGE = [
    (tc.MomentumSGD, "learning_rate", NAN, r"\(0, inf\), got nan\."),
    (tc.MomentumSGD, "learning_rate", 0.0, r"\(0, inf\), got 0\."),
    (tc.MomentumSGD, "learning_rate", -0.1, r"got -0\.1\."),
    (tc.MomentumSGD, "learning_rate", INF, r"got inf\."),
    (tc.MomentumSGD, "momentum", 1.5, r"\[0, 1\], got 1\.5\."),
    (tc.MomentumSGD, "momentum", -0.5, r"got -0\.5\."),
    (tc.MomentumSGD, "momentum", NAN, r"got nan\."),
    (tc.ScaledStepAdam, "learning_rate", 0.0, r"\(0, inf\), got 0\."),
    (tc.ScaledStepAdam, "beta_1", 1.0, r"\[0, 1\), got 1\."),
    (tc.ScaledStepAdam, "beta_1", -0.1, r"got -0\.1\."),
    (tc.ScaledStepAdam, "beta_2", NAN, r"got nan\."),
    (tc.ScaledStepAdam, "beta_2", 1.0, r"\[0, 1\), got 1\."),
    (tc.ScaledStepAdam, "epsilon", 0.0, r"\(0, inf\), got 0\."),
    (tc.ScaledStepAdam, "epsilon", -1e-8, r"got -1e-08\."),
    (tc.ScaledStepAdam, "epsilon", INF, r"got inf\."),
    # PyTorch's ranges for AdamW, but for epsilon 0 (0 / 0 where a gradient stays 0).
    (tc.AdamW, "learning_rate", -0.1, r"\[0, inf\), got -0\.1\."),
    (tc.AdamW, "learning_rate", NAN, r"got nan\."),
    (tc.AdamW, "beta1", 1.0, r"\[0, 1\), got 1\."),
    (tc.AdamW, "beta2", -0.5, r"\[0, 1\), got -0\.5\."),
    (tc.AdamW, "epsilon", 0.0, r"\(0, inf\), got 0\."),
    (tc.AdamW, "weight_decay", -0.01, r"\[0, inf\), got -0\.01\."),
    (tc.AdamW, "weight_decay", INF, r"got inf\."),
]


@pytest.mark.parametrize(
    "cls, name, value, message",
    OUT_OF_RANGE,
    ids=[f"{cls.__name__}-{name}={value}" for cls, name, value, _ in OUT_OF_RANGE],
)
def test_hyperparameters_outside_scikit_learns_ranges_are_refused(cls, name, value, message):
    # Each of these trains straight to NaN, or diverges, instead of failing.
    with pytest.raises(ValueError, match=f"{cls.__name__}: {name} must be a finite number in "):
        cls(**{name: value})
    with pytest.raises(ValueError, match=message):
        cls(**{name: value})


@pytest.mark.parametrize(
    "make",
    [
        lambda: tc.MomentumSGD(1e-6, 0.0, False),
        lambda: tc.MomentumSGD(0.1, 1.0, True),
        lambda: tc.ScaledStepAdam(1e-3, 0.0, 0.0, 1e-30),
        lambda: tc.ScaledStepAdam(1e-3, 0.99999, 0.99999, 1.0),
        lambda: tc.AdamW(0.0, 0.0, 0.0, 1e-30, 0.0),
        lambda: tc.AdamW(1e-3, 0.99999, 0.99999, 1.0, 1e3),
    ],
)
def test_hyperparameters_at_the_ends_of_the_ranges_are_accepted(make):
    layer = dense(W0, B0)
    graph = tc.JITGraph(layer, make(), tc.SquaredErrorLoss())
    assert np.isfinite(graph.trace_batch(tc.DataLoader(X, Y, batch_size=3, shuffle=False)))
    assert all(np.isfinite(p.data).all() for p in layer.parameters())
