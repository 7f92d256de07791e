"""Grid searches of small MLPs: tarvok.model_selection.GridSearchCV (fits trained
side by side) against scikit-learn's GridSearchCV over tarvok's MLPClassifier and
over scikit-learn's own, and the same tarvok search on a local Dask cluster.

S1 (tabular): make_classification(5000 x 20, 10 informative), standardised;
    MLPClassifier(hidden_layer_sizes=(32,), max_iter=200, batch_size=200,
    random_state=0); alpha in {1e-5, 1e-4, 1e-3, 1e-2} x learning_rate_init in
    {1e-3, 3e-3, 1e-2}.
S2 (digits): standardised; hidden_layer_sizes=(100,), max_iter=100,
    batch_size=200, random_state=0; alpha in {1e-5, 1e-4, 1e-3, 1e-2} x
    learning_rate_init in {1e-3, 2e-3, 5e-3, 1e-2}.

Every search is cv=5, n_jobs=2; the Dask one runs on a cluster of 2 worker
processes x 1 thread, started (and its workers' imports done) before any timing.
Each round runs every search once, in turn; the report gives the medians over
--rounds rounds, the medians of the within-round ratios, whether the tarvok
search's mean test scores equal scikit-learn's search over the same estimator,
and each search's GFLOP/s (6 flops per weight per training row per epoch, from
each fit's n_iter_) beside the 2-core GEMM ceiling given with --ceiling.

Not part of CI. Prints the load average: run it on an otherwise idle machine.

    python benchmarks/searches.py [--rounds 3] [--problems S1 S2] [--no-dask]
                                  [--skip-sklearn-mlp] [--ceiling 280] [--json FILE]
"""

import argparse
import json
import logging
import os
import statistics
import sys
import time
import warnings

import joblib
import numpy as np
from sklearn import model_selection as sk
from sklearn.datasets import load_digits, make_classification
from sklearn.exceptions import ConvergenceWarning
from sklearn.neural_network import MLPClassifier as SklearnMLP
from sklearn.preprocessing import StandardScaler

# The Python package from this checkout (the workers inherit the path).
CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, CHECKOUT)
os.environ["PYTHONPATH"] = os.pathsep.join(
    [CHECKOUT, *filter(None, [os.environ.get("PYTHONPATH")])]
)
from tarvok import MLPClassifier as TarvokMLP  # noqa: E402
from tarvok import model_selection as tv  # noqa: E402


def _s1():
    X, y = make_classification(n_samples=5000, n_features=20, n_informative=10, random_state=0)
    params = dict(hidden_layer_sizes=(32,), max_iter=200, batch_size=200, random_state=0)
    grid = {"alpha": [1e-5, 1e-4, 1e-3, 1e-2], "learning_rate_init": [1e-3, 3e-3, 1e-2]}
    return StandardScaler().fit_transform(X), y, params, grid


def _s2():
    X, y = load_digits(return_X_y=True)
    params = dict(hidden_layer_sizes=(100,), max_iter=100, batch_size=200, random_state=0)
    grid = {"alpha": [1e-5, 1e-4, 1e-3, 1e-2], "learning_rate_init": [1e-3, 2e-3, 5e-3, 1e-2]}
    return StandardScaler().fit_transform(X), y, params, grid


PROBLEMS = {"S1": _s1, "S2": _s2}


def _gflop(X, y, params, grid):
    """The search's arithmetic: every candidate x fold fit's weights x training rows
    x epochs x 6 (forward and backward), from a run of the same fits."""
    total = 0.0
    n_classes = len(np.unique(y))
    outputs = 1 if n_classes == 2 else n_classes
    sizes = [X.shape[1], *params["hidden_layer_sizes"], outputs]
    weights = sum(a * b for a, b in zip(sizes[:-1], sizes[1:]))
    for candidate in sk.ParameterGrid(grid):
        model = TarvokMLP(**params, **candidate)
        fitted = tv.cross_validate(model, X, y, cv=5, return_estimator=True, return_indices=True)
        for est, train in zip(fitted["estimator"], fitted["indices"]["train"]):
            total += 6.0 * weights * len(train) * est.n_iter_
    return total / 1e9


def _timed(search, X, y):
    started = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        search.fit(X, y)
    return time.perf_counter() - started, search


def _start_cluster():
    from distributed import Client, LocalCluster

    cluster = LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
        silence_logs=logging.ERROR,
    )
    client = Client(cluster)
    client.run(lambda: __import__("tarvok.model_selection"))
    return cluster, client


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--problems", nargs="+", default=list(PROBLEMS), choices=list(PROBLEMS))
    parser.add_argument("--no-dask", action="store_true", help="skip the Dask cluster run")
    parser.add_argument(
        "--skip-sklearn-mlp", action="store_true", help="skip the search over scikit-learn's MLP"
    )
    parser.add_argument("--ceiling", type=float, default=280.0, help="2-core GEMM GFLOP/s")
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()

    cluster = client = None
    if not args.no_dask:
        cluster, client = _start_cluster()
    report = {"load_average_before": os.getloadavg(), "problems": {}}
    try:
        for name in args.problems:
            X, y, params, grid = PROBLEMS[name]()
            # label: (search, estimator)
            runs = {
                "tarvok search": (tv.GridSearchCV, TarvokMLP),
                "sklearn search, tarvok MLP": (sk.GridSearchCV, TarvokMLP),
            }
            if not args.skip_sklearn_mlp:
                runs["sklearn search, sklearn MLP"] = (sk.GridSearchCV, SklearnMLP)
            times = {k: [] for k in runs}
            if client is not None:
                times["tarvok search on Dask"] = []
            scores_equal = True
            for _ in range(args.rounds):
                results = {}
                for label, (search_class, model) in runs.items():
                    search = search_class(model(**params), grid, cv=5, n_jobs=2)
                    elapsed, search = _timed(search, X, y)
                    times[label].append(elapsed)
                    results[label] = search.cv_results_["mean_test_score"]
                if client is not None:
                    with joblib.parallel_backend("dask"):
                        elapsed, search = _timed(
                            tv.GridSearchCV(TarvokMLP(**params), grid, cv=5, n_jobs=2), X, y
                        )
                    times["tarvok search on Dask"].append(elapsed)
                    scores_equal &= bool(
                        np.array_equal(
                            search.cv_results_["mean_test_score"], results["tarvok search"]
                        )
                    )
                scores_equal &= bool(
                    np.array_equal(results["tarvok search"], results["sklearn search, tarvok MLP"])
                )
            gflop = _gflop(X, y, params, grid)
            medians = {k: statistics.median(v) for k, v in times.items()}
            ours = times["tarvok search"]
            ratios = {
                k: statistics.median(t / o for t, o in zip(v, ours))
                for k, v in times.items()
                if k != "tarvok search"
            }
            report["problems"][name] = {
                "seconds": medians,
                "ratio_to_tarvok_search": ratios,
                "gflop": gflop,
                "gflops": {k: gflop / m for k, m in medians.items()},
                "share_of_ceiling": {k: gflop / m / args.ceiling for k, m in medians.items()},
                "mean_test_scores_equal": scores_equal,
            }
            print(f"{name}: {gflop:.0f} GFLOP, mean test scores equal: {scores_equal}")
            for label, seconds in medians.items():
                ratio = ratios.get(label)
                speed = gflop / seconds
                print(
                    f"  {label:<30} {seconds:7.2f} s  {speed:6.1f} GFLOP/s "
                    f"({speed / args.ceiling:5.1%} of {args.ceiling:.0f})"
                    + (f"  {ratio:.2f}x the tarvok search's time" if ratio else "")
                )
    finally:
        if client is not None:
            client.close()
            cluster.close()
    report["load_average_after"] = os.getloadavg()
    print(
        "load average before/after: {} / {}".format(
            " ".join(f"{v:.2f}" for v in report["load_average_before"]),
            " ".join(f"{v:.2f}" for v in report["load_average_after"]),
        )
    )
    if args.json:
        with open(args.json, "w") as handle:
            json.dump(report, handle, indent=2)


if __name__ == "__main__":
    main()
