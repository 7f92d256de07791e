"""A grid search whose fits train side by side: tarvok.model_selection.GridSearchCV
over MLPClassifier on the digits, beside scikit-learn's GridSearchCV over the same
estimator, with the same scores, and a plot of the scores over the grid.

tarvok's search takes scikit-learn's parameters and gives its results; the
candidate x fold fits of a tarvok MLP with the sgd or adam solver are trained in
groups, the members of a group shared out to the engine's threads, and each one
ends exactly as its own fit would. The script prints both searches' times and
whether every mean test score is the same, and draws the mean test accuracy for
each penalty and step size (examples/output/search_scores.png, --out elsewhere).

    python examples/search_side_by_side.py [--out DIR]
"""

from __future__ import annotations

import argparse
import sys
import time
import warnings
from pathlib import Path
from typing import Any

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import matplotlib.pyplot as plt
import numpy as np
from sklearn import model_selection as sk  # type: ignore[import-untyped, unused-ignore]
from sklearn.datasets import load_digits  # type: ignore[import-untyped, unused-ignore]
from sklearn.exceptions import ConvergenceWarning  # type: ignore[import-untyped, unused-ignore]
from sklearn.preprocessing import StandardScaler  # type: ignore[import-untyped, unused-ignore]

from tarvok import MLPClassifier, model_selection

ALPHAS = [1e-5, 1e-3, 1e-1]
STEPS = [1e-3, 3e-3, 1e-2]


def timed_search(search_class: Any, X: Any, y: Any) -> tuple[float, Any]:
    model = MLPClassifier(hidden_layer_sizes=(32,), max_iter=20, batch_size=100, random_state=0)
    grid = {"alpha": ALPHAS, "learning_rate_init": STEPS}
    start = time.perf_counter()
    with warnings.catch_warnings():
        # 20 epochs keep the example short; most settings would train longer.
        warnings.simplefilter("ignore", ConvergenceWarning)
        search = search_class(model, grid, cv=3).fit(X, y)
    return time.perf_counter() - start, search


def plot_scores(search: Any, path: Path) -> None:
    # cv_results_ lists the candidates in ParameterGrid's order: alpha outermost.
    scores = np.asarray(search.cv_results_["mean_test_score"]).reshape(len(ALPHAS), len(STEPS))
    fig, ax = plt.subplots(figsize=(5, 4), dpi=100)
    image = ax.imshow(scores, cmap="viridis")
    ax.set_xticks(range(len(STEPS)), [f"{s:g}" for s in STEPS])
    ax.set_yticks(range(len(ALPHAS)), [f"{a:g}" for a in ALPHAS])
    ax.set_xlabel("learning_rate_init")
    ax.set_ylabel("alpha")
    middle = (scores.min() + scores.max()) / 2
    for (i, j), value in np.ndenumerate(scores):
        color = "black" if value > middle else "white"  # legible on either end of the map
        ax.text(j, i, f"{value:.3f}", ha="center", va="center", color=color)
    ax.set_title("Mean test accuracy, 3-fold")
    fig.colorbar(image, ax=ax)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--out", type=Path, default=Path(__file__).parent / "output")
    args = parser.parse_args(argv)
    args.out.mkdir(parents=True, exist_ok=True)

    X, y = load_digits(return_X_y=True)
    X = StandardScaler().fit_transform(X)
    side_by_side_seconds, ours = timed_search(model_selection.GridSearchCV, X, y)
    one_by_one_seconds, theirs = timed_search(sk.GridSearchCV, X, y)
    fits = len(ALPHAS) * len(STEPS) * 3
    print(
        f"{fits} fits: {side_by_side_seconds:.2f} s side by side, "
        f"{one_by_one_seconds:.2f} s with scikit-learn's search"
    )
    print(f"best parameters {ours.best_params_}, accuracy {ours.best_score_:.4f}")
    same = np.array_equal(
        ours.cv_results_["mean_test_score"], theirs.cv_results_["mean_test_score"]
    )
    print("scores identical to scikit-learn's search" if same else "scores DIFFER")
    plot_scores(ours, args.out / "search_scores.png")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
