"""Per-row sample weights through the DataLoader and the traced graph, and the
full-batch objective that L-BFGS drives: its loss and flat gradient against a
replayed graph and against finite differences."""

import numpy as np
import pytest
from support.models import Sequential, UsedTwice, dense

import tarvok_core as tc

F32 = np.float32
_rng = np.random.default_rng(11)
X = _rng.uniform(-1, 1, (8, 3)).astype(F32)
Y = np.eye(2, dtype=F32)[_rng.integers(0, 2, 8)]
SW = _rng.uniform(0.2, 2.0, 8).astype(F32)


def network():
    tc.set_seed(3)
    return Sequential(tc.DenseLayer(3, 5), tc.TanhLayer(), tc.DenseLayer(5, 2))


def test_shuffled_weights_stay_with_their_rows():
    # A weight equal to the row's target marks the row: whatever the order, the
    # weighted squared error of predictions 0 is sum(w * y^2) / sum(w) = sum(y^3)/sum(y).
    y = np.arange(1, 9, dtype=F32)
    loader = tc.DataLoader(np.zeros((8, 1), F32), y, batch_size=8, sample_weight=y)
    zero = dense([[0.0]], [[0.0]])
    graph = tc.JITGraph(zero, tc.SGD(0.0), tc.MSELoss())
    expected = float((y.astype(float) ** 3).sum() / y.sum())
    assert graph.trace_batch(loader) == pytest.approx(expected, rel=1e-6)
    for _ in range(3):
        loader.reset()
        assert graph.evaluate(loader) == pytest.approx(expected, rel=1e-6)


@pytest.mark.parametrize(
    "weights, message",
    [
        (np.ones(7), r"one value per row: got shape \(7, 1\) for 8 rows"),
        (np.ones((8, 2)), r"one value per row: got shape \(8, 2\)"),
        (np.r_[np.ones(7), np.nan], "finite values only"),
        (np.r_[np.inf, np.ones(7)], "finite values only"),
    ],
    ids=["short", "two_columns", "nan", "inf"],
)
@pytest.mark.parametrize(
    "make",
    [
        lambda w: tc.DataLoader(X, Y, batch_size=4, sample_weight=w),
        lambda w: tc.FullBatchObjective(network(), tc.MSELoss(), X, Y, sample_weight=w),
    ],
    ids=["DataLoader", "FullBatchObjective"],
)
def test_loader_and_objective_refuse_bad_weights(make, weights, message):
    with pytest.raises(RuntimeError, match=message):
        make(weights)


ZERO_SUM = "Weights sum to zero, can't be normalized"


@pytest.mark.parametrize(
    "loss",
    [
        tc.MSELoss,
        tc.SquaredErrorLoss,
        tc.PoissonLoss,
        tc.BinaryCrossEntropyLoss,
        tc.SoftmaxCrossEntropyLoss,
    ],
)
@pytest.mark.parametrize("weights", [[0.0, 0.0, 0.0], [1.0, -1.0, 0.0]], ids=["zeros", "cancel"])
def test_weights_that_sum_to_zero_are_refused_by_every_loss(loss, weights):
    # A weighted mean divides by the weights' sum: 0 made every value NaN.
    tape = tc.Tape(record_ops=False)
    pred = tape.push_tensor(X[:3, :2])
    with pytest.raises(RuntimeError, match=f"{loss.__name__}: {ZERO_SUM}"):
        loss().forward_weighted(pred, tape.push_tensor(Y[:3]), np.array(weights))


def test_a_batch_whose_weights_sum_to_zero_stops_training():
    model = network()
    before = [p.data.copy() for p in model.parameters()]
    weights = np.r_[np.ones(4), np.zeros(4)]  # the second batch weighs nothing
    graph = tc.JITGraph(model, tc.SGD(0.1), tc.SoftmaxCrossEntropyLoss())
    graph.trace_batch(tc.DataLoader(X, Y, batch_size=4, shuffle=False, sample_weight=weights))
    with pytest.raises(RuntimeError, match=ZERO_SUM):
        graph.fast_loop(tc.DataLoader(X, Y, batch_size=4, shuffle=False, sample_weight=weights))
    assert all(np.isfinite(p.data).all() for p in model.parameters())
    assert any(not np.array_equal(p.data, b) for p, b in zip(model.parameters(), before))
    objective = tc.FullBatchObjective(model, tc.MSELoss(), X, Y, sample_weight=np.zeros(8))
    with pytest.raises(RuntimeError, match=ZERO_SUM):
        objective.loss_and_gradient(objective.get_parameters())


def test_graph_refuses_a_loader_weighted_otherwise_than_its_trace():
    model = network()  # the graph does not keep the Python object alive
    graph = tc.JITGraph(model, tc.SGD(), tc.SoftmaxCrossEntropyLoss())
    graph.trace_batch(tc.DataLoader(X, Y, batch_size=4, sample_weight=SW))
    with pytest.raises(
        RuntimeError, match="traced with sample weights but this DataLoader has none"
    ):
        graph.fast_loop(tc.DataLoader(X, Y, batch_size=4))
    graph.trace_batch(tc.DataLoader(X, Y, batch_size=4))
    with pytest.raises(RuntimeError, match="traced without sample weights"):
        graph.evaluate(tc.DataLoader(X, Y, batch_size=4, sample_weight=SW))


@pytest.mark.parametrize("weighted", [False, True], ids=["plain", "weighted"])
def test_objective_equals_the_graphs_full_batch_loss_and_gradient(weighted):
    sw = SW if weighted else None
    model = network()
    penalty = tc.WeightL2Regularizer(0.3, [0, 2])
    objective = tc.FullBatchObjective(
        model, tc.SoftmaxCrossEntropyLoss(), X, Y, regularizer=penalty, sample_weight=sw
    )
    start = objective.get_parameters()
    assert start.dtype == np.float64 and start.shape == (objective.size,) == (
        3 * 5 + 5 + 5 * 2 + 2,
    )
    loss, gradient = objective.loss_and_gradient(start)

    # One full-batch SGD step of rate 1 moves the parameters by minus the gradient.
    twin = network()
    graph = tc.JITGraph(twin, tc.SGD(1.0), tc.SoftmaxCrossEntropyLoss(), penalty)
    assert graph.trace_batch(
        tc.DataLoader(X, Y, batch_size=8, shuffle=False, sample_weight=sw)
    ) == (pytest.approx(loss, rel=1e-6))
    moved = np.concatenate([p.data.ravel() for p in twin.parameters()])
    np.testing.assert_allclose(start - moved, gradient, rtol=1e-5, atol=1e-7)


@pytest.mark.parametrize(
    "penalty",
    [
        lambda positions: None,
        lambda positions: tc.L2Regularizer(0.2),
        lambda positions: tc.WeightL2Regularizer(0.3, positions),
    ],
    ids=["no penalty", "L2Regularizer", "WeightL2Regularizer"],
)
def test_objective_takes_a_layer_used_twice_as_one_variable(penalty):
    # parameters() lists the tied layer's tensors twice; the flat vector holds them
    # once, with the gradient of both uses, as for the layer registered once.
    rng = np.random.default_rng(2)
    weights, bias = rng.normal(size=(3, 3)), rng.normal(size=(1, 3))
    target = rng.normal(size=(8, 3)).astype(F32)
    tied = UsedTwice(dense(weights, bias), registrations=2)
    once = UsedTwice(dense(weights, bias), registrations=1)
    objectives = [
        tc.FullBatchObjective(model, tc.MSELoss(), X, target, regularizer=penalty(positions))
        for model, positions in ((tied, [0, 2]), (once, [0]))
    ]
    assert objectives[0].size == objectives[1].size == 3 * 3 + 3
    start = objectives[1].get_parameters()
    np.testing.assert_array_equal(objectives[0].get_parameters(), start)
    moved = start + rng.normal(size=start.shape) * 0.1
    (tied_loss, tied_gradient), (loss, gradient) = (o.loss_and_gradient(moved) for o in objectives)
    assert tied_loss == loss
    np.testing.assert_array_equal(tied_gradient, gradient)
    np.testing.assert_array_equal(tied.layer.parameters()[0].data.ravel(), moved[:9].astype(F32))


def _chain(sizes, hidden):
    tc.set_seed(4)
    layers = []
    for i, (n_in, n_out) in enumerate(zip(sizes[:-1], sizes[1:])):
        layers.append(tc.DenseLayer(n_in, n_out))
        if i < len(sizes) - 2 and hidden is not None:
            layers.append(hidden())
    return Sequential(*layers)


# Plain dense chains are evaluated with each layer's bias and activation folded
# into its product; anything else (here a negative slope) replays the recorded
# ops. Sizes reach the blocked products (many rows, wide layers), the narrow ones
# (few outputs) and the few-row kernels.
@pytest.mark.parametrize(
    "rows, sizes, hidden",
    [
        (300, [40, 50, 3], tc.ReLULayer),
        (257, [20, 64, 33, 17, 5], lambda: tc.LeakyReLULayer(0.1)),
        (200, [12, 40, 4], lambda: tc.LeakyReLULayer(0.0)),
        (6, [7, 9, 4], tc.ReLULayer),
        (500, [30, 12, 2], tc.ReLULayer),
        (100, [5, 20, 3], None),
        (120, [6, 30, 3], lambda: tc.LeakyReLULayer(-0.5)),
        (120, [6, 30, 3], tc.TanhLayer),
        (90, [6, 21, 8, 3], tc.SigmoidLayer),
        (257, [20, 64, 33, 17, 5], tc.GELULayer),
        (500, [30, 12, 2], tc.SiLULayer),
        (6, [7, 9, 4], tc.GELULayer),
    ],
    ids=[
        "relu",
        "leaky_deep",
        "leaky_flat",
        "few_rows",
        "narrow",
        "identity",
        "negative_slope",
        "tanh",
        "sigmoid",
        "gelu",
        "silu_narrow",
        "gelu_few_rows",
    ],
)
@pytest.mark.parametrize("weighted", [False, True], ids=["plain", "weighted"])
def test_objective_matches_the_recorded_ops_bit_for_bit(rows, sizes, hidden, weighted):
    rng = np.random.default_rng(rows)
    X = rng.normal(size=(rows, sizes[0])).astype(F32)
    Y = np.eye(sizes[-1], dtype=F32)[rng.integers(0, sizes[-1], rows)]
    sw = rng.uniform(0.5, 2.0, rows).astype(F32) if weighted else None
    model = _chain(sizes, hidden)
    objective = tc.FullBatchObjective(model, tc.SoftmaxCrossEntropyLoss(), X, Y, sample_weight=sw)
    # A step away from the initial weights, so that some units are off.
    theta = objective.get_parameters() + rng.normal(scale=0.3, size=objective.size)
    loss, gradient = objective.loss_and_gradient(theta)

    # The same forward and backward on a tape, op by op, at the parameters the
    # evaluation left in the model.
    for p in model.parameters():
        p.grad[...] = 0.0
    tape = tc.Tape()
    out = model(tape, tape.push_tensor(X, requires_grad=False))
    targets = tape.push_tensor(Y, requires_grad=False)
    loss_fn = tc.SoftmaxCrossEntropyLoss()
    recorded = (
        loss_fn.forward(out, targets)
        if sw is None
        else loss_fn.forward_weighted(out, targets, sw.reshape(-1, 1))
    )
    tape.backward()
    assert np.float32(loss) == np.float32(recorded)
    expected = np.concatenate([p.grad.ravel() for p in model.parameters()])
    np.testing.assert_array_equal(gradient, expected.astype(np.float64))


def test_objective_reports_a_parameter_reshaped_since_it_was_built():
    model = _chain([3, 5, 2], tc.ReLULayer)
    objective = tc.FullBatchObjective(model, tc.SoftmaxCrossEntropyLoss(), X, Y)
    theta = objective.get_parameters()
    weights = model.parameters()[2]  # (5, 2): as many values as (2, 5)
    weights.data = weights.data.reshape(2, 5)
    with pytest.raises(RuntimeError, match=r"parameter 2 has a gradient of shape \(5, 2\)"):
        objective.loss_and_gradient(theta)


class GrowsAParameter(tc.Op):
    """An identity op that gives a parameter a thousand times its values."""

    def __init__(self, x, out, parameter):
        tc.Op.__init__(self)
        self.x, self.out, self.parameter = x, out, parameter

    def forward(self):
        self.out.data = self.x.data
        self.parameter.data = np.zeros((1000, self.parameter.data.shape[1]), np.float32)

    def backward(self):
        self.x.grad[...] += self.out.grad


class WithGrowingOp(tc.Module):
    """Grows a parameter that no op reads, so no op checks it either."""

    def __init__(self):
        tc.Module.__init__(self)
        self.first = self.add_module(tc.DenseLayer(3, 5))
        self.second = self.add_module(tc.DenseLayer(5, 2))
        self.unused = self.add_module(tc.DenseLayer(2, 2))

    def forward(self, tape, x):
        h = self.first(tape, x)
        out = tape.alloc_tensor(*h.data.shape)
        self.op = GrowsAParameter(h, out, self.unused.parameters()[1])
        tape.record_op(self.op)
        out.data = h.data
        return self.second(tape, out)


def test_objective_refuses_parameters_that_grow_before_or_during_an_evaluation():
    model = _chain([3, 5, 2], tc.ReLULayer)
    objective = tc.FullBatchObjective(model, tc.SoftmaxCrossEntropyLoss(), X, Y)
    theta = objective.get_parameters()
    weights = model.parameters()[0]
    weights.data = np.zeros((3000, 5), np.float32)
    for call in (objective.get_parameters, lambda: objective.loss_and_gradient(theta)):
        with pytest.raises(RuntimeError, match="parameters changed size since it was built"):
            call()

    model = WithGrowingOp()
    objective = tc.FullBatchObjective(model, tc.SoftmaxCrossEntropyLoss(), X, Y)
    with pytest.raises(RuntimeError, match=r"changed size since it was built \(or during"):
        objective.loss_and_gradient(objective.get_parameters())


def test_objective_gradient_matches_finite_differences():
    model = network()
    objective = tc.FullBatchObjective(
        model,
        tc.BinaryCrossEntropyLoss(),
        X,
        Y,
        regularizer=tc.WeightL2Regularizer(0.1, [0, 2]),
        sample_weight=SW,
    )
    theta = objective.get_parameters()
    _, gradient = objective.loss_and_gradient(theta)
    numeric = np.empty_like(theta)
    for k in range(theta.size):
        h = 1e-2
        up, down = theta.copy(), theta.copy()
        up[k] += h
        down[k] -= h
        up_k, down_k = np.float32(up[k]), np.float32(down[k])
        up[k], down[k] = up_k, down_k
        numeric[k] = (objective.loss_and_gradient(up)[0] - objective.loss_and_gradient(down)[0]) / (
            float(up_k) - float(down_k)
        )
    np.testing.assert_allclose(gradient, numeric, rtol=2e-2, atol=2e-3 * np.abs(numeric).max())


def test_objective_sets_the_models_parameters_and_refuses_bad_input():
    model = network()
    objective = tc.FullBatchObjective(model, tc.SoftmaxCrossEntropyLoss(), X, Y)
    theta = np.arange(objective.size, dtype=np.float64) / 100
    objective.loss_and_gradient(theta)
    np.testing.assert_array_equal(model.parameters()[0].data.ravel(), theta[:15].astype(F32))
    with pytest.raises(RuntimeError, match="flat vector of 32 values"):
        objective.loss_and_gradient(theta[:-1])
    with pytest.raises(RuntimeError, match="predictions have shape"):
        tc.FullBatchObjective(model, tc.MSELoss(), X, Y[:, :1])
    with pytest.raises(RuntimeError, match="same row count"):
        tc.FullBatchObjective(model, tc.MSELoss(), X, Y[:4])
    with pytest.raises(TypeError, match="model must be a Layer, not None"):
        tc.FullBatchObjective(None, tc.MSELoss(), X, Y)


def _confident_model():
    # The second class's probability, exp(-95) / (1 + exp(-95)), is below float32's
    # normal range (slow to compute with on many CPUs): its gradient comes out 0.
    return dense([[0.0, 0.0]], [[0.0, -95.0]])


ONE_ROW = (np.zeros((1, 1), F32), np.array([[1.0, 0.0]], F32))


def _objective_gradient():
    objective = tc.FullBatchObjective(_confident_model(), tc.SoftmaxCrossEntropyLoss(), *ONE_ROW)
    return objective.loss_and_gradient(objective.get_parameters())[1]


def _replayed_step_gradient():
    model = _confident_model()
    graph = tc.JITGraph(model, tc.SGD(0.0), tc.SoftmaxCrossEntropyLoss())
    graph.trace_batch(tc.DataLoader(*ONE_ROW, batch_size=1, shuffle=False))
    graph.fast_loop(tc.DataLoader(*ONE_ROW, batch_size=1, shuffle=False))
    return np.concatenate([p.grad.ravel() for p in model.parameters()])


@pytest.mark.parametrize("gradient", [_objective_gradient, _replayed_step_gradient])
def test_subnormal_gradients_are_flushed(gradient):
    np.testing.assert_array_equal(gradient(), np.zeros(4))
    # The calling thread's own arithmetic keeps its subnormals.
    tiny = F32(1e-44)
    assert np.array([tiny], F32)[0] * F32(1.0) == tiny
