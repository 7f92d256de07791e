"""L2Regularizer, observed through the training graph: the penalty it adds to
the returned loss and the gradient it adds to the parameters.

The model holds a dense layer but its forward returns the input unchanged, so
no op touches the parameters: whatever their gradients gain comes from the
regularizer alone. With targets equal to the features the loss is 0, and the
value a trace returns is the penalty alone.
"""

import numpy as np
import pytest
from support.models import Holder, dense, zero_loss_loader

import tarvok_core as tc


class Graph:
    """A training graph plus the Python model it trains.

    The graph holds only the native part of a Python-defined model; the
    Python object, where its forward lives, must be kept alive alongside.
    """

    def __init__(self, model, regularizer, learning_rate=0.0):
        self.model = model
        self.graph = tc.JITGraph(
            model, tc.SGD(learning_rate=learning_rate), tc.MSELoss(), regularizer
        )

    def __getattr__(self, name):
        return getattr(self.graph, name)


def test_penalty_and_gradient_hand_worked():
    layer = dense([[1, 2]], [[0, 0]])
    w, b = layer.parameters()
    graph = Graph(Holder(layer), tc.L2Regularizer(l2=0.5))
    loader = zero_loss_loader(rows=3)
    # Penalty (0.5 * 0.5) * (1² + 2² + 0² + 0²) = 1.25; gradient 0.5 * w.
    assert graph.trace_batch(loader) == 1.25
    np.testing.assert_array_equal(w.grad, [[0.5, 1.0]])
    np.testing.assert_array_equal(b.grad, [[0.0, 0.0]])
    # A trace clears no gradient, so a second one adds another 0.5 * w.
    assert graph.trace_batch(loader) == 1.25
    np.testing.assert_array_equal(w.grad, [[1.0, 2.0]])
    # A replayed batch starts from cleared gradients: one 0.5 * w again.
    assert graph.fast_loop(loader) == (1.25, 1)
    np.testing.assert_array_equal(w.grad, [[0.5, 1.0]])
    np.testing.assert_array_equal(w.data, [[1, 2]])  # SGD with a zero step


def test_optimizer_steps_with_the_penalty_gradient():
    layer = dense([[1, 2]], [[4, 0]])
    graph = Graph(Holder(layer), tc.L2Regularizer(l2=0.5), learning_rate=1.0)
    graph.trace_batch(zero_loss_loader())
    # w - 1 * (0.5 * w) = 0.5 * w for every element, the bias included.
    np.testing.assert_array_equal(layer.get_weights(), [[0.5, 1.0]])
    np.testing.assert_array_equal(layer.get_bias(), [[2.0, 0.0]])


def test_penalty_is_added_to_the_loss():
    # Features [[1, 2]] against targets [[0, 0]]: MSE 1 + 4 = 5. Penalty on
    # w = [[3]], b = [[0]] with l2 = 0.5: 0.25 * 9 = 2.25. Total 7.25.
    X = np.array([[1, 2]], np.float32)
    loader = tc.DataLoader(X, np.zeros((1, 2)), batch_size=1, shuffle=False)
    graph = Graph(Holder(dense([[3]], [[0]])), tc.L2Regularizer(0.5))
    assert graph.trace_batch(loader) == 7.25
    loader.reset()
    assert graph.evaluate(loader) == 7.25


def test_evaluate_reports_the_penalty_without_changing_values():
    layer = dense([[1, 2]], [[0, 0]])
    graph = Graph(Holder(layer), tc.L2Regularizer(l2=0.5), learning_rate=1.0)
    loader = zero_loss_loader(rows=4)
    graph.trace_batch(loader)  # w -> 0.5 * w = [[0.5, 1]]
    # Three batches, each with penalty 0.25 * (0.25 + 1) = 0.3125.
    assert graph.evaluate(loader) == 0.3125
    np.testing.assert_array_equal(layer.get_weights(), [[0.5, 1.0]])


def test_parameters_without_gradients_are_neither_changed_nor_counted():
    layer = dense([[1, 2]], [[3, 4]])
    w, b = layer.parameters()
    w.requires_grad = False
    w.grad = [[7.0, 7.0]]
    graph = Graph(Holder(layer), tc.L2Regularizer(l2=0.5))
    # Only the bias counts: 0.25 * (9 + 16) = 6.25; its gradient 0.5 * b.
    assert graph.trace_batch(zero_loss_loader()) == 6.25
    np.testing.assert_array_equal(w.grad, [[7.0, 7.0]])
    np.testing.assert_array_equal(b.grad, [[1.5, 2.0]])


@pytest.mark.parametrize("l2", [None, 0.01, 0.5, 3.0], ids=["default", "0.01", "0.5", "3"])
def test_coefficient_is_a_float32(l2):
    regularizer = tc.L2Regularizer() if l2 is None else tc.L2Regularizer(l2)
    coefficient = np.float32(0.0001 if l2 is None else l2)
    layer = dense([[3]], [[-4]])
    w, b = layer.parameters()
    graph = Graph(Holder(layer), regularizer)
    penalty = graph.trace_batch(zero_loss_loader())
    # Per tensor, in float32: total += (l2 * 0.5) * sum(d * d).
    half = coefficient * np.float32(0.5)
    expected = np.float32(np.float32(0) + half * np.float32(9)) + half * np.float32(16)
    assert penalty == float(expected)
    assert w.grad[0, 0] == np.float32(3) * coefficient
    assert b.grad[0, 0] == np.float32(-4) * coefficient


def test_zero_coefficient_and_no_parameters_add_nothing():
    X = np.array([[1, 2]], np.float32)  # MSE against zeros: 1 + 4 = 5
    for model, regularizer in [
        (Holder(), tc.L2Regularizer(0.5)),  # no parameters at all
        (Holder(dense([[1, 2]], [[3, 4]])), tc.L2Regularizer(0.0)),
    ]:
        loader = tc.DataLoader(X, np.zeros((1, 2)), batch_size=1, shuffle=False)
        graph = Graph(model, regularizer)
        assert graph.trace_batch(loader) == 5.0
        for p in model.parameters():
            assert not p.grad.any()


@pytest.mark.parametrize("grad_shape", [(2, 1), (3, 3), (0, 0)])
def test_gradient_of_another_shape_is_refused(grad_shape):
    layer = dense([[1, 2]], [[3, 4]])
    w, b = layer.parameters()
    w.grad = [[0.25, 0.5]]
    b.grad = np.zeros(grad_shape, np.float32)
    graph = Graph(Holder(layer), tc.L2Regularizer(0.5), learning_rate=1.0)
    with pytest.raises(RuntimeError) as excinfo:
        graph.trace_batch(zero_loss_loader())
    assert str(excinfo.value) == (
        f"L2Regularizer: parameter 1 has a gradient of shape {grad_shape} but data of shape (1, 2)."
    )
    # Refused before anything was written, parameter 0 included.
    np.testing.assert_array_equal(w.grad, [[0.25, 0.5]])
    np.testing.assert_array_equal(w.data, [[1, 2]])
    np.testing.assert_array_equal(b.data, [[3, 4]])
    assert b.grad.shape == grad_shape
