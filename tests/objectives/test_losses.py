"""MSELoss and SoftmaxCrossEntropyLoss: hand-worked values, the gradient they
seed, and the inputs they refuse."""

import math

import numpy as np
import pytest

import tarvok_core as tc

LOSSES = [
    pytest.param(tc.MSELoss, "MSELoss", id="mse"),
    pytest.param(tc.SoftmaxCrossEntropyLoss, "SoftmaxCrossEntropyLoss", id="softmax_ce"),
]


def pair(tape, predictions, targets, requires_grad=True):
    p = tape.push_tensor(np.asarray(predictions, dtype=np.float32), requires_grad=requires_grad)
    t = tape.push_tensor(np.asarray(targets, dtype=np.float32), requires_grad=False)
    return p, t


# --- MSELoss ----------------------------------------------------------------


@pytest.mark.parametrize(
    "predictions, targets, loss, grad",
    [
        # One row: (1² + 2²) / 1 = 5; gradient 2(P - T) / 1 = [2, 4]. The loss
        # sums over columns and averages over rows only.
        ([[1, 2]], [[0, 0]], 5.0, [[2, 4]]),
        # Two rows: (1 + 9) / 2 = 5; gradient 2(P - T) / 2 = P.
        ([[1], [3]], [[0], [0]], 5.0, [[1], [3]]),
        # Exact fit.
        ([[1.5, -2], [0, 4]], [[1.5, -2], [0, 4]], 0.0, [[0, 0], [0, 0]]),
        # Four rows: (0.25 + 1 + 4 + 0) / 4 = 1.3125; gradient (P - T) / 2.
        ([[2.5], [-1], [3], [7]], [[2], [0], [1], [7]], 1.3125, [[0.25], [-0.5], [1], [0]]),
    ],
)
def test_mse_hand_worked(tape, predictions, targets, loss, grad):
    p, t = pair(tape, predictions, targets)
    p.grad = np.full(p.data.shape, 7.0, np.float32)  # overwritten, not added to
    assert tc.MSELoss().forward(p, t) == loss
    np.testing.assert_array_equal(p.grad, np.array(grad, np.float32))
    # Inputs are only read.
    np.testing.assert_array_equal(p.data, np.array(predictions, np.float32))
    np.testing.assert_array_equal(t.data, np.array(targets, np.float32))


def test_mse_gradient_rounds_like_the_formula(tape):
    # Three rows make the division inexact: G = ((P - T) * 2) / 3 per element,
    # each step rounded to float32.
    P = np.array([[0.1, -0.7], [1.3, 2.0], [0.0, 5.5]], np.float32)
    T = np.array([[0.2, 0.3], [-1.0, 2.0], [0.4, 0.0]], np.float32)
    p, t = pair(tape, P, T)
    loss = tc.MSELoss().forward(predictions=p, targets=t)
    expected = ((P - T) * np.float32(2.0)) / np.float32(3.0)
    np.testing.assert_array_equal(p.grad, expected)
    assert loss == pytest.approx(float(np.sum((P - T) ** 2) / 3), rel=1e-6)


def test_mse_without_gradient_leaves_grad_alone(tape):
    p, t = pair(tape, [[1, 2]], [[0, 0]])
    p.grad = [[8.0, 9.0]]
    p.requires_grad = False
    assert tc.MSELoss().forward(p, t) == 5.0  # 1 + 4
    np.testing.assert_array_equal(p.grad, [[8.0, 9.0]])


def test_mse_of_an_empty_batch_is_nan(tape):
    p, t = pair(tape, np.zeros((0, 3)), np.zeros((0, 3)))
    assert math.isnan(tc.MSELoss().forward(p, t))  # 0 / 0
    assert p.grad.shape == (0, 3)


# --- SoftmaxCrossEntropyLoss ------------------------------------------------

LN2 = float(np.float32(math.log(2.0)))


@pytest.mark.parametrize(
    "logits, targets, loss, grad",
    [
        # softmax [.5, .5]: loss -ln .5 = ln 2; gradient [.5 - 1, .5 - 0].
        ([[0, 0]], [[1, 0]], LN2, [[-0.5, 0.5]]),
        # Shifted logits [0, -1000]: the row sum of exp is 1, log 0, so the loss
        # is -(-1000 - 0) = 1000 without overflow; softmax [1, 0].
        ([[1000, 0]], [[0, 1]], 1000.0, [[1, -1]]),
        ([[-1000, 0]], [[1, 0]], 1000.0, [[-1, 1]]),
        # Two rows: mean of ln 2 and 1000; every gradient entry halved.
        ([[0, 0], [1000, 0]], [[1, 0], [0, 1]], (LN2 + 1000.0) / 2, [[-0.25, 0.25], [0.5, -0.5]]),
        # Soft targets: logits [0, ln 3] give softmax [1/4, 3/4]; loss
        # -(.5 ln .25 + .5 ln .75) = 0.8369882; gradient [.25 - .5, .75 - .5].
        ([[0, math.log(3.0)]], [[0.5, 0.5]], 0.8369882, [[-0.25, 0.25]]),
        # Three classes, uniform: ln 3 = 1.0986123; gradient [1/3 - 1, 1/3, 1/3].
        ([[2, 2, 2]], [[1, 0, 0]], 1.0986123, [[-2 / 3, 1 / 3, 1 / 3]]),
    ],
)
def test_softmax_ce_hand_worked(tape, logits, targets, loss, grad):
    p, t = pair(tape, logits, targets)
    p.grad = np.full(p.data.shape, 7.0, np.float32)  # overwritten, not added to
    value = tc.SoftmaxCrossEntropyLoss().forward(p, t)
    assert math.isfinite(value)
    assert value == pytest.approx(loss, rel=1e-6)
    np.testing.assert_allclose(p.grad, np.array(grad, np.float32), rtol=1e-6, atol=1e-7)
    np.testing.assert_array_equal(p.data, np.array(logits, np.float32))


def test_softmax_ce_ignores_a_constant_added_to_a_row(tape):
    logits = np.array([[0.3, -1.2, 2.0], [4.0, 4.5, -3.0]], np.float32)
    targets = np.array([[0, 0, 1], [0.25, 0.75, 0]], np.float32)
    loss_fn = tc.SoftmaxCrossEntropyLoss()
    p, t = pair(tape, logits, targets)
    base = loss_fn.forward(p, t)
    base_grad = p.grad.copy()
    p.data = logits + np.array([[50.0], [-20.0]], np.float32)
    assert loss_fn.forward(p, t) == pytest.approx(base, rel=1e-5)
    np.testing.assert_allclose(p.grad, base_grad, atol=1e-5)


def test_softmax_ce_without_gradient_leaves_shifted_logits(tape):
    # Same loss; the gradient buffer ends up holding each row minus its maximum.
    p, t = pair(tape, [[1, 3, 2], [-5, -6, -4]], [[0, 1, 0], [1, 0, 0]], requires_grad=False)
    with_grad_p, with_grad_t = pair(tape, [[1, 3, 2], [-5, -6, -4]], [[0, 1, 0], [1, 0, 0]])
    loss_fn = tc.SoftmaxCrossEntropyLoss()
    assert loss_fn.forward(p, t) == loss_fn.forward(with_grad_p, with_grad_t)
    np.testing.assert_array_equal(p.grad, [[-2, 0, -1], [-1, -2, 0]])


def test_softmax_ce_of_an_empty_batch_is_nan(tape):
    p, t = pair(tape, np.zeros((0, 4)), np.zeros((0, 4)))
    assert math.isnan(tc.SoftmaxCrossEntropyLoss().forward(p, t))  # -0 / 0
    assert p.grad.shape == (0, 4)


def test_softmax_ce_refuses_rows_without_classes(tape):
    p, t = pair(tape, np.zeros((2, 0)), np.zeros((2, 0)))
    p.grad = [[3.0]]  # a sentinel of another shape: must survive the refusal
    with pytest.raises(RuntimeError) as excinfo:
        tc.SoftmaxCrossEntropyLoss().forward(p, t)
    assert str(excinfo.value) == (
        "SoftmaxCrossEntropyLoss: predictions need at least one column (one per class), "
        "got shape (2, 0)."
    )
    np.testing.assert_array_equal(p.grad, [[3.0]])


# --- shared contract --------------------------------------------------------


@pytest.mark.parametrize("loss_cls, name", LOSSES)
@pytest.mark.parametrize(
    "p_shape, t_shape",
    [
        ((2, 3), (3, 2)),  # same element count, other shape
        ((2, 3), (2, 2)),
        ((2, 3), (2, 4)),
        ((1, 3), (2, 3)),
        ((3, 1), (0, 1)),
    ],
)
def test_mismatched_shapes_are_refused_before_writing(tape, loss_cls, name, p_shape, t_shape):
    p, t = pair(tape, np.ones(p_shape), np.ones(t_shape))
    sentinel = np.full(p_shape, 6.0, np.float32)
    p.grad = sentinel
    with pytest.raises(RuntimeError) as excinfo:
        loss_cls().forward(p, t)
    assert (
        str(excinfo.value)
        == f"{name}: predictions have shape {p_shape} but targets have shape {t_shape}."
    )
    np.testing.assert_array_equal(p.grad, sentinel)
    np.testing.assert_array_equal(p.data, np.ones(p_shape))


@pytest.mark.parametrize("loss_cls, name", LOSSES)
def test_gradient_is_resized_to_the_predictions(tape, loss_cls, name):
    # A gradient buffer of a stale shape is replaced, not written past.
    p, t = pair(tape, [[0, 0], [0, 0]], [[1, 0], [0, 1]])
    p.grad = np.zeros((1, 1), np.float32)
    loss_cls().forward(p, t)
    assert p.grad.shape == (2, 2)


@pytest.mark.parametrize("loss_cls, name", LOSSES)
def test_none_arguments_are_rejected(tape, loss_cls, name):
    p, t = pair(tape, [[1.0]], [[1.0]])
    with pytest.raises(TypeError):
        loss_cls().forward(None, t)
    with pytest.raises(TypeError):
        loss_cls().forward(p, None)
