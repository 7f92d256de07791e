"""Analytic gradients of every differentiable piece against finite differences."""

import numpy as np
import pytest
from support.gradcheck import check_gradients, tape_piece
from support.models import Residual, Sequential

import tarvok_core as tc

LEARNING_RATE = 1.0  # SGD with rate 1 turns the update straight into the gradient


def _uniform(seed, shape, low=-2.0, high=2.0):
    return np.random.default_rng(seed).uniform(low, high, size=shape).astype(np.float32)


def _away_from_kinks(seed, shape, margin=0.1):
    """Values of random sign with |x| >= margin, so no perturbation crosses 0."""
    rng = np.random.default_rng(seed)
    magnitude = rng.uniform(margin, 2.0, size=shape)
    sign = np.where(rng.random(shape) < 0.5, -1.0, 1.0)
    return (magnitude * sign).astype(np.float32)


def _probability_rows(seed, rows, cols):
    """Target rows that sum to 1: the loss gradient is exact only for those."""
    weights = np.random.default_rng(seed).uniform(0.1, 1.0, size=(rows, cols))
    weights[0] = 0.0
    weights[0, cols - 1] = 1.0  # one hard one-hot row among the soft ones
    return (weights / weights.sum(axis=1, keepdims=True)).astype(np.float32)


def dense_case():
    tc.set_seed(1)
    layer = tc.DenseLayer(3, 4)
    layer.parameters()[1].data = [[0.5, -0.25, 1.0, 0.0]]
    return tape_piece(layer, [_uniform(2, (5, 3))], params=layer.parameters())


def relu_case():
    return tape_piece(tc.ReLULayer(), [_away_from_kinks(3, (4, 5))])


def leaky_relu_case():
    return tape_piece(tc.LeakyReLULayer(0.2), [_away_from_kinks(4, (4, 5))])


def mse_case():
    loss = tc.MSELoss()
    return tape_piece(
        lambda tape, p, t: loss.forward(p, t),
        [_uniform(5, (4, 3))],
        constants=[_uniform(6, (4, 3))],
    )


def softmax_cross_entropy_case():
    loss = tc.SoftmaxCrossEntropyLoss()
    return tape_piece(
        lambda tape, p, t: loss.forward(p, t),
        [_uniform(7, (4, 3))],
        constants=[_probability_rows(8, 4, 3)],
    )


def l2_penalty_case():
    """The penalty is only applied inside a training graph, so the gradient is
    read back from one SGD step of a trace: w_new = w - rate * (dloss + dpenalty)."""
    tc.set_seed(9)
    layer = tc.DenseLayer(3, 2)
    params = layer.parameters()
    params[1].data = [[0.3, -0.7]]
    loader = tc.DataLoader(_uniform(10, (4, 3)), _uniform(11, (4, 2)), batch_size=4, shuffle=False)
    graph = tc.JITGraph(
        layer, tc.SGD(learning_rate=LEARNING_RATE), tc.MSELoss(), tc.L2Regularizer(l2=0.5)
    )

    def trace():
        before = [p.data.copy() for p in params]
        for p in params:
            p.grad[...] = 0.0  # a trace adds to whatever the gradients hold
        loader.reset()
        value = graph.trace_batch(loader)
        steps = [
            (b.astype(np.float64) - p.data.astype(np.float64)) / LEARNING_RATE
            for b, p in zip(before, params)
        ]
        for p, b in zip(params, before):
            p.data[...] = b
        return value, steps

    _, analytic = trace()
    return (lambda: trace()[0]), [(p.data, g) for p, g in zip(params, analytic)]


def two_layer_model_case():
    tc.set_seed(12)
    model = Sequential(tc.DenseLayer(3, 5), tc.ReLULayer(), tc.DenseLayer(5, 2))
    weights = model.layers[0].get_weights()
    # Draw input rows until every hidden pre-activation (bias is zero) keeps a
    # margin from the ReLU kink larger than any finite-difference step moves it.
    rng = np.random.default_rng(13)
    rows = []
    while len(rows) < 4:
        row = rng.uniform(-2.0, 2.0, size=3).astype(np.float32)
        if np.min(np.abs(row @ weights)) > 0.1:
            rows.append(row)
    loss = tc.SoftmaxCrossEntropyLoss()
    return tape_piece(
        lambda tape, x, y: loss.forward(model(tape, x), y),
        [np.stack(rows)],
        constants=[_probability_rows(14, 4, 2)],
        params=model.parameters(),
    )


def add_case():
    return tape_piece(tc.AddLayer(), [_uniform(15, (4, 3)), _uniform(16, (4, 3))])


def concat_case():
    return tape_piece(tc.ConcatLayer(), [_uniform(17, (4, 3)), _uniform(18, (4, 2))])


def residual_block_case():
    # tanh keeps the block smooth, so no finite-difference step crosses a kink.
    tc.set_seed(19)
    model = Residual(width=3, outputs=2, act=tc.TanhLayer())
    loss = tc.MSELoss()
    return tape_piece(
        lambda tape, x, y: loss.forward(model(tape, x), y),
        [_uniform(20, (5, 3))],
        constants=[_uniform(21, (5, 2))],
        params=model.parameters(),
    )


CASES = {
    "dense": dense_case,
    "relu": relu_case,
    "leaky_relu": leaky_relu_case,
    "mse_loss": mse_case,
    "softmax_cross_entropy_loss": softmax_cross_entropy_case,
    "l2_penalty": l2_penalty_case,
    "two_layer_model": two_layer_model_case,
    "add": add_case,
    "concat": concat_case,
    "residual_block": residual_block_case,
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_gradient_matches_finite_differences(case):
    check_gradients(*CASES[case]())


def test_reference_catches_a_wrong_gradient():
    # The reference must be sharp enough to see a gradient that is off by 1%.
    objective, pairs = dense_case()
    values, analytic = pairs[0]
    with pytest.raises(AssertionError):
        check_gradients(objective, [(values, analytic * 1.01)])
