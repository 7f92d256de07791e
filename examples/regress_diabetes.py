"""Regress disease progression on scikit-learn's bundled diabetes data with MSELoss.

442 patients, 10 numeric features, one target (a measure of disease progression
one year later). Features and target are standardised with the training split's
statistics, so the mean-squared error is in units of the target's variance; the
test error is reported back in the target's own units. Each epoch is one fast_loop
over the training batches and one evaluate over the validation batches. On so
little data the training loss keeps falling long after the validation loss has
stopped improving, so the weights of the best validation epoch are kept in a
weights file and restored at the end. The loss curves are saved as a PNG image.

    python examples/regress_diabetes.py [--epochs 60] [--out DIR]
"""

from __future__ import annotations

import argparse
import os
import pathlib
import sys
import tempfile
from typing import Sequence

import matplotlib  # type: ignore[import-untyped, unused-ignore]

matplotlib.use("Agg")  # files only: no display needed

import matplotlib.pyplot as plt  # type: ignore[import-untyped, unused-ignore]
import numpy as np
import numpy.typing as npt
from sklearn.datasets import load_diabetes  # type: ignore[import-untyped, unused-ignore]
from sklearn.model_selection import train_test_split  # type: ignore[import-untyped, unused-ignore]

import tarvok_core as tc

SEED = 5
DEFAULT_OUT = pathlib.Path(__file__).resolve().parent / "output"


class Regressor(tc.Module):
    """10 -> 32 -> 1 with a leaky ReLU; a linear output for an unbounded target."""

    def __init__(self) -> None:
        super().__init__()
        self.hidden = self.add_module(tc.DenseLayer(10, 32))
        self.act = self.add_module(tc.LeakyReLULayer(alpha=0.05))
        self.out = self.add_module(tc.DenseLayer(32, 1))

    def forward(self, tape: tc.Tape, x: tc.Tensor) -> tc.Tensor:
        return self.out(tape, self.act(tape, self.hidden(tape, x)))


def train(
    model: tc.Module,
    graph: tc.JITGraph,
    train_loader: tc.DataLoader,
    val_loader: tc.DataLoader,
    epochs: int,
    best_path: str,
) -> tuple[list[float], list[float], int]:
    """Per-epoch mean training loss and validation loss; index of the best epoch."""
    train_losses: list[float] = []
    val_losses: list[float] = []
    traced_loss = graph.trace_batch(train_loader)  # forward runs here, once
    for epoch in range(epochs):
        if epoch > 0:
            train_loader.reset()
        total, batches = graph.fast_loop(train_loader)
        if epoch == 0:
            total, batches = total + traced_loss, batches + 1
        val_loader.reset()
        train_losses.append(total / batches)
        val_losses.append(graph.evaluate(val_loader))
        if val_losses[-1] == min(val_losses):
            model.save_weights(best_path)
        if epoch % 10 == 0 or epoch == epochs - 1:
            print(
                f"Epoch {epoch:2d} | train MSE {train_losses[-1]:.4f} "
                f"| val MSE {val_losses[-1]:.4f}"
            )
    return train_losses, val_losses, int(np.argmin(val_losses))


def plot_losses(
    train_losses: Sequence[float],
    val_losses: Sequence[float],
    best: int,
    title: str,
    path: pathlib.Path,
) -> None:
    fig, ax = plt.subplots(figsize=(6, 4), dpi=100)
    epochs = np.arange(len(train_losses))
    ax.plot(epochs, train_losses, label="training (mean over the epoch's batches)")
    ax.plot(epochs, val_losses, label="validation (after the epoch)")
    ax.axvline(best, color="0.6", linestyle=":", label=f"best epoch ({best})")
    ax.set_xlabel("epoch")
    ax.set_ylabel("mean squared error (standardised target)")
    ax.set_title(title)
    ax.legend()
    fig.tight_layout()
    fig.savefig(str(path))
    plt.close(fig)


def standardise(
    train: npt.NDArray[np.float64], *others: npt.NDArray[np.float64]
) -> list[npt.NDArray[np.float32]]:
    mean, std = train.mean(axis=0), train.std(axis=0)
    return [((a - mean) / std).astype(np.float32) for a in (train, *others)]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--epochs", type=int, default=60)
    parser.add_argument(
        "--out",
        type=pathlib.Path,
        default=DEFAULT_OUT,
        help="directory for the image (default: examples/output)",
    )
    args = parser.parse_args(argv)

    tc.set_seed(SEED)
    X, y = load_diabetes(return_X_y=True)
    y = y.reshape(-1, 1)  # targets are matrices too: one column
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.2, random_state=SEED)
    X_train, X_val, y_train, y_val = train_test_split(
        X_train, y_train, test_size=0.2, random_state=SEED
    )
    print(
        f"Diabetes: {len(X_train)} training, {len(X_val)} validation, {len(X_test)} test patients"
    )
    Xs_train, Xs_val, Xs_test = standardise(X_train, X_val, X_test)
    ys_train, ys_val = standardise(y_train, y_val)

    model = Regressor()
    graph = tc.JITGraph(model, tc.Adam(learning_rate=0.001), tc.MSELoss(), tc.L2Regularizer(1e-4))
    train_loader = tc.DataLoader(Xs_train, ys_train, batch_size=16)
    val_loader = tc.DataLoader(Xs_val, ys_val, batch_size=128, shuffle=False)
    with tempfile.TemporaryDirectory() as scratch:
        best_path = os.path.join(scratch, "best.tvk")
        train_losses, val_losses, best = train(
            model, graph, train_loader, val_loader, args.epochs, best_path
        )
        model.load_weights(best_path)

    # Back to the target's own units with the training split's statistics.
    predicted = model.predict(Xs_test) * y_train.std() + y_train.mean()
    rmse = float(np.sqrt(np.mean((predicted - y_test) ** 2)))
    r2 = 1.0 - float(np.sum((predicted - y_test) ** 2) / np.sum((y_test - y_test.mean()) ** 2))
    print(
        f"Best epoch {best} (val MSE {val_losses[best]:.4f}); test RMSE {rmse:.1f} "
        f"(target std {float(y_test.std()):.1f}), R^2 {r2:.2f}"
    )

    args.out.mkdir(parents=True, exist_ok=True)
    curves = args.out / "diabetes_loss.png"
    plot_losses(train_losses, val_losses, best, "Diabetes regression: MSE loss", curves)
    print(f"Wrote {curves}")
    return 0 if r2 > 0.3 else 1


if __name__ == "__main__":
    sys.exit(main())
