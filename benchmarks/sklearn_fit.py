"""The whole job: fit tarvok's MLPClassifier and scikit-learn's on the digits data.

Both estimators get the same architecture, solver, learning rate, penalty, batch
size and number of epochs (early stopping is disabled so each runs exactly
--epochs epochs); the inputs are standardised and a stratified quarter of the
data is held out. Prints the median wall time of --repeats fits of each, the time
per epoch, and the held-out accuracies.

    python benchmarks/sklearn_fit.py [--epochs 100] [--hidden 100] [--batch-size 200]
                                     [--solver adam] [--repeats 5] [--threads N]
"""

import argparse
import os
import statistics
import sys
import time
import warnings

import numpy as np
from sklearn.datasets import load_digits
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import train_test_split
from sklearn.neural_network import MLPClassifier as SklearnMLP
from sklearn.preprocessing import StandardScaler
from threadpoolctl import threadpool_limits

# The estimators are pure Python: take them from this checkout even when an
# older tarvok is installed.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from tarvok import MLPClassifier as TarvokMLP


def time_fits(make, X_train, y_train, X_test, y_test, repeats):
    times, accuracies = [], []
    for seed in range(repeats):
        model = make(seed)
        with warnings.catch_warnings():
            # Every fit runs to max_iter on purpose.
            warnings.simplefilter("ignore", ConvergenceWarning)
            started = time.perf_counter()
            model.fit(X_train, y_train)
            times.append(time.perf_counter() - started)
        accuracies.append(model.score(X_test, y_test))
    return times, accuracies, model.n_iter_


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--epochs", type=int, default=100)
    parser.add_argument("--hidden", type=int, nargs="+", default=[100], help="hidden layer widths")
    parser.add_argument("--batch-size", type=int, default=200)
    parser.add_argument("--solver", choices=["adam", "sgd"], default="adam")
    parser.add_argument("--learning-rate", type=float, default=1e-3)
    parser.add_argument(
        "--repeats", type=int, default=5, help="fits per estimator, seeds 0..repeats-1"
    )
    parser.add_argument(
        "--threads",
        type=int,
        default=None,
        help="cap BLAS and OpenMP threads (default: leave as they are)",
    )
    args = parser.parse_args(argv)

    X, y = load_digits(return_X_y=True)
    X_train, X_test, y_train, y_test = train_test_split(
        X, y, test_size=0.25, random_state=0, stratify=y
    )
    scaler = StandardScaler().fit(X_train)
    X_train, X_test = scaler.transform(X_train), scaler.transform(X_test)

    settings = dict(
        hidden_layer_sizes=tuple(args.hidden),
        activation="relu",
        solver=args.solver,
        alpha=1e-4,
        batch_size=args.batch_size,
        learning_rate_init=args.learning_rate,
        max_iter=args.epochs,
        n_iter_no_change=args.epochs + 1,
    )
    # Both take every setting alike ('sgd' is Nesterov momentum 0.9 in both).
    estimators = [
        ("tarvok", lambda seed: TarvokMLP(random_state=seed, **settings)),
        ("scikit-learn", lambda seed: SklearnMLP(random_state=seed, **settings)),
    ]

    print(f"Digits: {len(X_train)} training and {len(X_test)} test images, 64 features, 10 classes")
    print(
        "Network 64 -> {} -> 10, {} lr={}, batch {}, {} epochs, {} fits each, threads: {}".format(
            " -> ".join(map(str, args.hidden)),
            args.solver,
            args.learning_rate,
            args.batch_size,
            args.epochs,
            args.repeats,
            args.threads or "default",
        )
    )
    print()
    print(
        "{:<14}{:>14}{:>14}{:>22}".format("engine", "fit time (s)", "ms / epoch", "test accuracy")
    )
    medians = {}
    with threadpool_limits(limits=args.threads):
        for name, make in estimators:
            times, accuracies, epochs = time_fits(
                make, X_train, y_train, X_test, y_test, args.repeats
            )
            median = statistics.median(times)
            medians[name] = median
            print(
                f"{name:<14}{median:>14.3f}{1000 * median / epochs:>14.2f}"
                f"{float(np.mean(accuracies)):>14.4f} ± {float(np.std(accuracies)):.4f}"
            )
    print()
    print(
        "tarvok fits {:.1f}x faster (median wall time)".format(
            medians["scikit-learn"] / medians["tarvok"]
        )
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
