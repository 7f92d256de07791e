"""What tracing freezes: a model whose forward picks its architecture from the data.

JITGraph runs a model's Python forward once, on the first batch, and records the
ops it built; every later batch replays those ops without calling forward again.
So whatever forward decides in Python (here: a deep path for batches with large
values, a shallow one otherwise) is decided once, by the traced batch, and a
counter kept in forward counts one call for a whole training run. predict, on the
other hand, runs forward afresh on every call, and can take the other branch.
Shapes are not frozen: replays follow the row count of each batch.

The remedy shown at the end: decide the architecture once, outside forward (here
in __init__, from the whole training set), so that training and predict agree.

    python examples/what_tracing_freezes.py
"""

from __future__ import annotations

import sys

import numpy as np
import numpy.typing as npt

import tarvok_core as tc

SEED = 2


class DataDependent(tc.Module):
    """Chooses a path per call of forward, from the values of the batch it sees."""

    def __init__(self) -> None:
        super().__init__()
        self.shallow = self.add_module(tc.DenseLayer(2, 1))
        self.deep_in = self.add_module(tc.DenseLayer(2, 16))
        self.deep_act = self.add_module(tc.ReLULayer())
        self.deep_out = self.add_module(tc.DenseLayer(16, 1))
        self.forward_calls = 0
        self.branches: list[str] = []

    def forward(self, tape: tc.Tape, x: tc.Tensor) -> tc.Tensor:
        self.forward_calls += 1
        if float(np.abs(x.data).mean()) > 1.0:  # Python logic on this batch's values
            self.branches.append("deep")
            return self.deep_out(tape, self.deep_act(tape, self.deep_in(tape, x)))
        self.branches.append("shallow")
        return self.shallow(tape, x)


class DecidedOnce(DataDependent):
    """The same two paths, chosen once from the whole training set."""

    def __init__(self, X: npt.NDArray[np.float32]) -> None:
        super().__init__()
        self.deep = float(np.abs(X).mean()) > 1.0

    def forward(self, tape: tc.Tape, x: tc.Tensor) -> tc.Tensor:
        self.forward_calls += 1
        if self.deep:
            return self.deep_out(tape, self.deep_act(tape, self.deep_in(tape, x)))
        return self.shallow(tape, x)


def make_data() -> tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]:
    """y = x0 * x1: the first batches have small values, the rest large ones."""
    rng = np.random.default_rng(SEED)
    small = rng.uniform(-0.5, 0.5, size=(64, 2))
    large = rng.uniform(-3.0, 3.0, size=(448, 2))
    X = np.vstack([small, large]).astype(np.float32)
    y = (X[:, :1] * X[:, 1:]).astype(np.float32)
    return X, y


def fit(model: tc.Module, X: npt.NDArray[np.float32], y: npt.NDArray[np.float32]) -> float:
    """Trains for 30 epochs; returns the traced graph's final loss on the data."""
    # No shuffling, so the trace sees the first 32 rows: small values.
    loader = tc.DataLoader(X, y, batch_size=32, shuffle=False)
    graph = tc.JITGraph(model, tc.Adam(learning_rate=0.01), tc.MSELoss())
    graph.trace_batch(loader)
    graph.fast_fit(loader, epochs=30, verbose=False)
    loader.reset()
    return graph.evaluate(loader)


def main() -> int:
    tc.set_seed(SEED)
    X, y = make_data()
    large = np.abs(X).mean(axis=1) > 1.0

    model = DataDependent()
    trained_loss = fit(model, X, y)
    print("Data-dependent forward:")
    print(
        f"  forward was called {model.forward_calls} time(s) in 30 epochs of "
        f"{len(X) // 32} batches; branch: {model.branches[0]}"
    )
    print(f"  MSE of the traced graph on all rows: {trained_loss:.3f}")
    predicted = model.predict(X[large])  # a fresh forward: this batch's values are large
    mse = float(np.mean((predicted - y[large]) ** 2))
    print(
        f"  predict on large-valued rows took the {model.branches[-1]} branch "
        f"(never trained): MSE {mse:.3f}"
    )

    tc.set_seed(SEED)
    fixed = DecidedOnce(X)
    fixed_loss = fit(fixed, X, y)
    mse_fixed = float(np.mean((fixed.predict(X[large]) - y[large]) ** 2))
    print("Architecture chosen in __init__ from the whole training set:")
    path = "deep" if fixed.deep else "shallow"
    print(
        f"  path: {path}; MSE of the traced graph {fixed_loss:.3f}; "
        f"predict on large-valued rows: MSE {mse_fixed:.3f}"
    )
    return 0 if mse_fixed < mse else 1


if __name__ == "__main__":
    sys.exit(main())
