"""The losses the scikit-learn estimators train with (binary cross-entropy on
logits, Poisson deviance with a log link, the halved squared error) and the
weighted mean over rows that every loss offers: values against NumPy formulas,
gradients against finite differences, stability and refusals."""

import numpy as np
import pytest
from support.gradcheck import check_gradients, tape_piece

import tarvok_core as tc

F32 = np.float32
RNG = np.random.default_rng(7)
Z = RNG.uniform(-3, 3, (5, 3))
T_PROB = (RNG.uniform(0, 1, (5, 3)) > 0.5).astype(float)
T_COUNT = RNG.poisson(2.0, (5, 3)).astype(float)
T_REAL = RNG.normal(0, 1, (5, 3))
T_ONEHOT = np.eye(3)[RNG.integers(0, 3, 5)]
W = RNG.uniform(0.1, 3.0, 5)


def xlogy(a, b):
    return np.where(a > 0, a * np.log(np.where(a > 0, b, 1.0)), 0.0)


def softmax(z):
    e = np.exp(z - z.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


# Per-row loss and gradient of the row loss with respect to the predictions.
LOSSES = {
    "bce": (
        tc.BinaryCrossEntropyLoss,
        T_PROB,
        lambda z, t: (np.logaddexp(0, z) - z * t).sum(axis=1),
        lambda z, t: 1 / (1 + np.exp(-z)) - t,
    ),
    "poisson": (
        tc.PoissonLoss,
        T_COUNT,
        lambda z, t: (np.exp(z) - t * z + xlogy(t, t) - t).sum(axis=1),
        lambda z, t: np.exp(z) - t,
    ),
    # The value is the mean over outputs (scikit-learn's reported loss); the
    # gradient is that of the per-row sum (what scikit-learn trains with).
    "squared_error": (
        tc.SquaredErrorLoss,
        T_REAL,
        lambda z, t: 0.5 * ((z - t) ** 2).mean(axis=1),
        lambda z, t: z - t,
    ),
    "mse": (tc.MSELoss, T_REAL, lambda z, t: ((z - t) ** 2).sum(axis=1), lambda z, t: 2 * (z - t)),
    "softmax": (
        tc.SoftmaxCrossEntropyLoss,
        T_ONEHOT,
        lambda z, t: -(t * np.log(softmax(z))).sum(axis=1),
        lambda z, t: softmax(z) - t,
    ),
}


@pytest.mark.parametrize("name", sorted(LOSSES))
@pytest.mark.parametrize("weighted", [False, True], ids=["mean", "weighted"])
def test_value_and_gradient_match_the_formula(tape, name, weighted):
    cls, targets, row_loss, row_grad = LOSSES[name]
    p = tape.push_tensor(Z)
    t = tape.push_tensor(targets, requires_grad=False)
    p.grad[...] = 99.0  # overwritten, never added to
    share = (W / W.sum() if weighted else np.full(len(Z), 1 / len(Z)))[:, None]
    loss = cls().forward_weighted(p, t, W) if weighted else cls().forward(p, t)
    z, tt = Z.astype(F32).astype(float), targets
    assert loss == pytest.approx(float((share[:, 0] * row_loss(z, tt)).sum()), rel=1e-5)
    np.testing.assert_allclose(p.grad, share * row_grad(z, tt), rtol=1e-5, atol=1e-7)


@pytest.mark.parametrize("name", ["bce", "poisson", "mse", "softmax"])
@pytest.mark.parametrize("weighted", [False, True], ids=["mean", "weighted"])
def test_gradient_matches_finite_differences(name, weighted):
    cls, targets, _, _ = LOSSES[name]
    loss = cls()

    def forward(tape, p, t):
        return loss.forward_weighted(p, t, W) if weighted else loss.forward(p, t)

    objective, pairs = tape_piece(forward, [Z], constants=[targets])
    check_gradients(objective, pairs)


def test_squared_error_gradient_is_the_derivative_for_one_output():
    loss = tc.SquaredErrorLoss()
    objective, pairs = tape_piece(
        lambda tape, p, t: loss.forward_weighted(p, t, W), [Z[:, :1]], constants=[T_REAL[:, :1]]
    )
    check_gradients(objective, pairs)


def test_unit_weights_equal_the_plain_mean(tape):
    for name, (cls, targets, _, _) in LOSSES.items():
        p = tape.push_tensor(Z)
        t = tape.push_tensor(targets, requires_grad=False)
        plain = cls().forward(p, t)
        plain_grad = p.grad.copy()
        weighted = cls().forward_weighted(p, t, np.full(len(Z), 3.0))
        assert weighted == pytest.approx(plain, rel=1e-6), name
        np.testing.assert_allclose(p.grad, plain_grad, rtol=1e-5, atol=1e-8, err_msg=name)


def test_bce_is_finite_for_huge_logits(tape):
    p = tape.push_tensor([[1e4, -1e4, 1e4, -1e4]])
    t = tape.push_tensor([[1, 0, 0, 1]], requires_grad=False)
    loss = tc.BinaryCrossEntropyLoss().forward(p, t)
    # Two confident right answers cost 0, two confident wrong ones 1e4 each.
    assert loss == pytest.approx(2e4)
    np.testing.assert_array_equal(p.grad, [[0, 0, 1, -1]])


@pytest.mark.parametrize("name", ["bce", "poisson", "squared_error"])
def test_new_losses_refuse_bad_shapes(tape, name):
    cls = LOSSES[name][0]
    p = tape.push_tensor(np.zeros((2, 3)))
    with pytest.raises(RuntimeError, match="predictions have shape"):
        cls().forward(p, tape.push_tensor(np.zeros((2, 2)), requires_grad=False))
    t = tape.push_tensor(np.zeros((2, 3)), requires_grad=False)
    with pytest.raises(RuntimeError, match=r"sample weights have shape \(3, 1\).*\(2, 1\)"):
        cls().forward_weighted(p, t, np.ones(3))
    with pytest.raises(TypeError, match="predictions must be a Tensor, not None"):
        cls().forward_weighted(None, t, np.ones(2))
