"""Training state carried across a pickle: what lets ``partial_fit`` continue
exactly where it stopped after an estimator moved to another process.

A traced graph binds its optimizer afresh (Adam's moments and step count back to
zero), and tracing also takes the first training step. So a graph rebuilt after
unpickling is traced on the first batch, the traced step is undone (the weights
put back, the saved state restored into the now bound optimizer) and that batch is
trained again by replay, from the state the original run had reached.

Two more kinds of state live in the network rather than the optimizer. A batch
normalisation's running statistics are only readable from Python; they are put
back through the engine's own weights file, written in memory. A dropout layer's
mask generator cannot be read at all, but each training step draws exactly one
key from it, so a layer made again from its seed is brought to where the original
stood by drawing as many keys as the graph took steps.
"""

from __future__ import annotations

import os
import struct
import tempfile
import threading
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, Tuple

import numpy as np

import tarvok_core as tc

if TYPE_CHECKING:
    import numpy.typing as npt

    Float32Array = npt.NDArray[np.float32]

# The engine's generator is shared by the whole process and DenseLayer draws its
# (here overwritten or unused) initial weights from it: building under one lock
# keeps fits in other threads from racing on it.
ENGINE_RNG = threading.Lock()

# (optimizer class name, what its get_state returned, its step size, the graph's
# step count); pickles made before the step size or the step count were kept hold
# the first two or three only.
OptimizerState = Tuple[Any, ...]

__all__ = [
    "ENGINE_RNG",
    "OptimizerState",
    "advance_dropout",
    "capture",
    "load_network",
    "trace",
]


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
    network_state: Sequence[Any] = (),
) -> tuple[float, int]:
    """Trace `graph` on the loader's first batch and return (loss, batches trained)
    as the training loop counts them.

    Without a usable saved state that is the plain trace: (its loss, 1). With one,
    the traced update is undone and `saved` put into the optimizer instead; the
    loader is rewound (it must not shuffle), nothing counts as trained, and the
    caller's replay of the whole loader trains its first batch from `saved`.
    `network_state` is the network's saved state (running statistics) before the
    trace, which the traced step has moved too: the undo puts it back.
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
    if network_state:
        load_network(network, weights, network_state)
    else:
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


# The marker of the weights file's section of saved state (docs/weights-format.md).
_STATE_MARKER = b"TVKSTATE"


def _records(tensors: Sequence[Any]) -> list[bytes]:
    parts = [struct.pack("<Q", len(tensors))]
    for values in tensors:
        matrix = np.ascontiguousarray(values, dtype="<f4")
        parts.append(struct.pack("<qq", *matrix.shape))
        parts.append(matrix.tobytes())
    return parts


def load_network(network: tc.Module, params: Sequence[Any], state: Sequence[Any]) -> None:
    """Puts `params` and `state` (the values of ``network.parameters()`` and of its
    saved state, running statistics, in the engine's order) into `network`.

    The state can be written by the engine's weights file only, so both go through
    one: in memory where the system has anonymous files, else in a temporary file.
    """
    data = b"".join([*_records(params), _STATE_MARKER, *_records(state)])
    if hasattr(os, "memfd_create"):
        fd = os.memfd_create("tarvok-network", getattr(os, "MFD_CLOEXEC", 0))
        try:
            os.write(fd, data)
            network.load_weights(f"/proc/self/fd/{fd}")
            return
        except (OSError, RuntimeError):
            pass  # no /proc to open it by: through a file on disk instead
        finally:
            os.close(fd)
    with tempfile.TemporaryDirectory(prefix="tarvok-") as directory:
        path = os.path.join(directory, "network.tvk")
        with open(path, "wb") as f:
            f.write(data)
        network.load_weights(path)


class _KeyDrawer(tc.Module):
    """A throwaway network whose every training step runs the given dropout layers
    once, so that each draws one key."""

    def __init__(self, layers: Sequence[tc.Layer]) -> None:
        super().__init__()
        with ENGINE_RNG:
            self.dense = self.add_module(tc.DenseLayer(1, 1))
        self.layers = list(layers)

    def forward(self, tape: tc.Tape, x: tc.Tensor) -> tc.Tensor:
        x = self.dense(tape, x)
        for layer in self.layers:
            x = layer(tape, x)
        return x


# Rows of the key drawer's loader: its steps take one row each.
_DRAWER_ROWS = 65536


def advance_dropout(layers: Sequence[tc.Layer], keys: int) -> None:
    """Draws `keys` mask keys from each dropout layer's own generator (one per
    training step), natively, leaving every generator where `keys` training steps
    of a network using the layers would."""
    if keys <= 0 or not layers:
        return
    rows = min(keys, _DRAWER_ROWS)
    zeros = np.zeros((rows, 1), dtype=np.float32)
    graph = tc.JITGraph(_KeyDrawer(layers), tc.SGD(0.1), tc.SquaredErrorLoss())
    loader = tc.DataLoader(zeros, zeros, 1, shuffle=False)
    graph.trace_batch(loader)
    drawn = 1
    if drawn < keys:
        drawn += graph.fast_loop(loader)[1]  # the rest of the first loader's rows
    while drawn < keys:
        left = keys - drawn
        if left >= rows:
            loader.reset()
        else:
            loader = tc.DataLoader(zeros[:left], zeros[:left], 1, shuffle=False)
        drawn += graph.fast_loop(loader)[1]
