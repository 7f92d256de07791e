"""Search hyperparameters on a Dask cluster: scikit-learn's GridSearchCV as on one
machine, its fits spread over Dask's worker processes through joblib.

By default it starts a local cluster of worker processes on this machine (2
workers of 1 thread each); --scheduler connects to a running cluster instead. The
search then runs once more in this process with n_jobs=1, and the two must agree
exactly: each fit's result depends on its random_state only, not on where it ran.
The search is kept small so that the example runs in seconds: on one machine
Dask's cost per task outweighs what two workers gain, and the script says so
(docs/scaling-out.md measures longer searches).
Needs the distributed extra (pip install ".[distributed]"), not only the demo's.

    python examples/search_on_dask.py [--workers 2] [--scheduler tcp://HOST:8786]
"""

from __future__ import annotations

import argparse
import importlib
import logging
import math
import sys
import time
import warnings
from typing import Any

try:
    import distributed as _distributed  # type: ignore[import-not-found, unused-ignore]
except ImportError as missing:  # not part of the demo extra
    sys.exit(f"{missing}: this example needs the distributed extra, pip install '.[distributed]'")
import joblib  # type: ignore[import-untyped, unused-ignore]
import numpy as np
from sklearn.datasets import load_digits  # type: ignore[import-untyped, unused-ignore]
from sklearn.exceptions import ConvergenceWarning  # type: ignore[import-untyped, unused-ignore]
from sklearn.model_selection import GridSearchCV  # type: ignore[import-untyped, unused-ignore]

import tarvok
from tarvok import MLPClassifier

# Dask's annotations are partial; used through Any, its calls need no stubs.
distributed: Any = _distributed

GRID: dict[str, list[Any]] = {
    "hidden_layer_sizes": [(32,), (64,)],
    "alpha": [1e-4, 1e-2],
    "learning_rate_init": [1e-3, 1e-2],
}


def search(X: Any, y: Any, n_jobs: int) -> Any:
    model = MLPClassifier(max_iter=15, random_state=0)
    with warnings.catch_warnings():
        # 15 epochs keep the example short; most settings would train longer.
        warnings.simplefilter("ignore", ConvergenceWarning)
        return GridSearchCV(model, GRID, cv=3, n_jobs=n_jobs).fit(X, y)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--workers", type=int, default=2, help="local worker processes")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler")
    args = parser.parse_args(argv)

    X, y = load_digits(return_X_y=True)
    X = X / 16.0
    candidates = math.prod(len(values) for values in GRID.values())

    if args.scheduler:
        client = distributed.Client(args.scheduler)
    else:
        # One thread per worker: the engine in each worker then uses one core
        # (Dask sets OMP_NUM_THREADS=1 in its workers), so workers x threads stays
        # within the cores. An OMP_NUM_THREADS set for this script is passed on
        # to the workers instead; the count is printed below.
        cluster = distributed.LocalCluster(
            n_workers=args.workers,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
            silence_logs=logging.ERROR,
        )
        client = distributed.Client(cluster)
    with client:
        # Importing the estimators once in every worker keeps that out of the timing.
        client.run(importlib.import_module, "tarvok.mlp")
        threads = sorted(set(client.run(tarvok.get_num_threads).values()))
        print(f"Dask workers: {len(client.scheduler_info()['workers'])}, engine threads {threads}")
        start = time.perf_counter()
        with joblib.parallel_backend("dask"):
            on_dask = search(X, y, n_jobs=-1)
        dask_seconds = time.perf_counter() - start
        if not args.scheduler:
            cluster.close()

    start = time.perf_counter()
    here = search(X, y, n_jobs=1)
    local_seconds = time.perf_counter() - start

    fits = candidates * 3 + 1  # and the refit of the best candidate on all rows
    print(
        f"{candidates} candidates x 3 folds: {dask_seconds:.1f} s on Dask, "
        f"{local_seconds:.1f} s here ({1000 * local_seconds / fits:.0f} ms a fit)"
    )
    if not args.scheduler:
        # Said rather than shown: a local search long enough to pay for Dask's
        # per-task cost would make the example slow, and still measure nothing but
        # this machine's free cores.
        print(
            "Dask spends a few milliseconds on every task, and two local workers share "
            "this machine's cores with everything else, so a search this small gains "
            "little or loses here. Dask pays off for fits that run longer or outnumber "
            "one machine's cores, on the workers of a real cluster (--scheduler)."
        )
    print(f"best parameters {on_dask.best_params_}, accuracy {on_dask.best_score_:.4f}")
    same = (
        np.array_equal(on_dask.cv_results_["mean_test_score"], here.cv_results_["mean_test_score"])
        and on_dask.best_params_ == here.best_params_
    )
    print("scores identical to the one-process search" if same else "scores DIFFER")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
