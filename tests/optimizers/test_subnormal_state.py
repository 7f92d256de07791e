"""Running averages that decay below float32's normal range are flushed to zero in
the optimizer step (arithmetic on subnormals is slow on many CPUs), and the
caller's floating-point mode is left as it was."""

import numpy as np
import pytest
from support.models import dense

import tarvok_core as tc

F32 = np.float32
TINY = F32(1e-44)  # subnormal: below np.finfo(np.float32).tiny


def silent_first_input_loader():
    # The first input column is always 0, so its weights' gradients are exactly 0.
    X = np.array([[0.0, 1.0], [0.0, -2.0]], F32)
    Y = np.array([[0.5], [1.0]], F32)
    return tc.DataLoader(X, Y, batch_size=2, shuffle=False)


def moments_state(optimizer, model, value):
    arrays = [np.zeros_like(p.data) for p in model.parameters()]
    arrays[0][0, 0] = value
    if isinstance(optimizer, tc.MomentumSGD):
        return (arrays,)
    squares = [np.zeros_like(p.data) for p in model.parameters()]
    squares[0][0, 0] = value
    return (1, arrays, squares)


@pytest.mark.parametrize(
    "make",
    [lambda: tc.Adam(1e-3), lambda: tc.ScaledStepAdam(1e-3), lambda: tc.MomentumSGD(0.1, 0.9)],
    ids=["Adam", "ScaledStepAdam", "MomentumSGD"],
)
def test_subnormal_running_averages_become_zero(make):
    model = dense([[0.3], [-0.2]], [[0.1]])
    optimizer = make()
    graph = tc.JITGraph(model, optimizer, tc.MSELoss())
    graph.trace_batch(silent_first_input_loader())
    optimizer.set_state(*moments_state(optimizer, model, TINY))

    graph.fast_loop(silent_first_input_loader())

    state = optimizer.get_state()
    averages = state[0] if isinstance(optimizer, tc.MomentumSGD) else state[1] + state[2]
    # Decayed by the optimizer's factor the value would stay subnormal; it is 0.
    assert all(a[0, 0] == 0.0 for a in averages[::2])
    assert model.parameters()[0].data[0, 0] == F32(0.3)
    # The thread's own arithmetic keeps its subnormals afterwards.
    assert np.array([TINY], F32)[0] * F32(1.0) == TINY
