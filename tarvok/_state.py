"""Optimizer state carried across a pickle: what lets ``partial_fit`` continue
exactly where it stopped after an estimator moved to another process.

A traced graph binds its optimizer afresh (Adam's moments and step count back to
zero), and tracing also takes the first training step. So a graph rebuilt after
unpickling is traced on the first batch, the traced step is undone (the weights
put back, the saved state restored into the now bound optimizer) and that batch is
trained again by replay, from the state the original run had reached.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Tuple

import tarvok_core as tc

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

# (optimizer class name, what its get_state returned, its step size, the graph's
# step count); pickles made before the step size or the step count were kept hold
# the first two or three only.
OptimizerState = Tuple[Any, ...]

__all__ = ["OptimizerState", "capture", "trace"]


def capture(optimizer: tc.Optimizer | None, graph: tc.JITGraph) -> OptimizerState | None:
    """The optimizer's kind, a copy of its state (None for an update rule that
    keeps none), its step size and the steps `graph` has taken with it; None when
    there is no optimizer."""
    if optimizer is None:
        return None
    get_state = getattr(optimizer, "get_state", None)
    state = None if get_state is None else get_state()
    # The step size too: SGD's schedules (invscaling, adaptive) have moved it. The
    # step count is where a learning-rate schedule of the graph stands.
    return type(optimizer).__name__, state, optimizer.learning_rate, graph.step_count


def trace(
    graph: tc.JITGraph,
    loader: tc.DataLoader,
    optimizer: tc.Optimizer,
    network: tc.Module,
    saved: OptimizerState | None,
) -> tuple[float, int]:
    """Trace `graph` on the loader's first batch and return (loss, batches trained)
    as the training loop counts them.

    Without a usable saved state that is the plain trace: (its loss, 1). With one,
    the traced update is undone and `saved` put into the optimizer instead; the
    loader is rewound (it must not shuffle), nothing counts as trained, and the
    caller's replay of the whole loader trains its first batch from `saved`.
    """
    params = network.parameters()
    # A graph's trace adds its gradients to those the parameters hold, and a network
    # fitted before (warm_start) still holds its last step's: the first update of
    # the new fit must see this batch's alone, as a fresh network's does.
    for param in params:
        param.grad[...] = 0.0
    if saved is None or saved[0] != type(optimizer).__name__:
        return graph.trace_batch(loader), 1
    weights: list[npt.NDArray[np.float32]] = [p.data.copy() for p in params]
    graph.trace_batch(loader)
    for param, values in zip(params, weights):
        param.data = values
    if saved[1] is not None:
        optimizer.set_state(*saved[1])  # type: ignore[attr-defined]
    if len(saved) > 2:
        optimizer.learning_rate = saved[2]
    # The undone step does not count; the graph's schedule goes on where it stood.
    graph.step_count = saved[3] if len(saved) > 3 else 0
    loader.reset()
    return 0.0, 0
