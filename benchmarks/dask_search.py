"""Scaling out on one 2-core machine: a grid search on Dask against n_jobs=1, and
the memory of an out-of-core fit at two data sizes.

1. Search: GridSearchCV over 16 MLPClassifier candidates (3-fold, digits), run with
   n_jobs=1 in this process and on a local Dask cluster of 2 worker processes x 1
   thread through joblib's "dask" backend (and, as a control, on joblib's loky
   with 2 processes). All must give identical cv_results_ and best parameters;
   the report gives the median wall time of each over --repeats alternating
   runs and the ratios to n_jobs=1. The cluster is started
   and its workers have imported tarvok before any timing.
2. Out of core: dask-ml's Incremental fits MLPClassifier on a lazily generated
   Dask array (20 float64 features) on a fresh local cluster of one worker with
   one thread, for each of --rows; the report gives the worker's resident memory
   before the fit and its peak after.

Not part of CI. Prints the load average too: on a shared machine the ratio moves.

    python benchmarks/dask_search.py [--repeats 3] [--rows 2000000 8000000] [--json FILE]
"""

import argparse
import importlib
import json
import logging
import os
import resource
import statistics
import sys
import time
import warnings

import joblib
import numpy as np
from distributed import Client, LocalCluster
from sklearn.datasets import load_digits
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import GridSearchCV

# The estimators are pure Python: take them from this checkout even when an
# older tarvok is installed (the workers inherit the path through PYTHONPATH).
CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, CHECKOUT)
os.environ["PYTHONPATH"] = os.pathsep.join(
    [CHECKOUT, *filter(None, [os.environ.get("PYTHONPATH")])]
)
import tarvok  # noqa: E402
from tarvok import MLPClassifier  # noqa: E402

GRID = {
    "hidden_layer_sizes": [(64,), (128,)],
    "alpha": [1e-4, 1e-2],
    "learning_rate_init": [1e-3, 1e-2],
    "batch_size": [64, 200],
}
FEATURES = 20
_teacher = np.random.default_rng(0)
A = _teacher.standard_normal((FEATURES, 8))
B = _teacher.standard_normal((8, 3))


def label(X):
    return np.argmax(np.tanh(X @ A) @ B, axis=1)


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def cluster(workers, threads):
    return LocalCluster(
        n_workers=workers,
        threads_per_worker=threads,
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
        silence_logs=logging.ERROR,
    )


def search(X, y, n_jobs, epochs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        model = MLPClassifier(max_iter=epochs, random_state=0)
        return GridSearchCV(model, GRID, cv=3, n_jobs=n_jobs).fit(X, y)


def bench_search(repeats, epochs):
    X, y = load_digits(return_X_y=True)
    X = X / 16.0
    started = time.perf_counter()
    with cluster(2, 1) as local, Client(local) as client:
        startup = time.perf_counter() - started
        client.run(importlib.import_module, "tarvok.mlp")
        worker_threads = sorted(set(client.run(tarvok.get_num_threads).values()))
        # joblib's loky with 2 processes is the control: when it gains nothing
        # either, the machine's cores were busy with other work.
        backends = {"n_jobs=1": None, "dask 2x1": ("dask", -1), "loky 2": ("loky", 2)}
        with joblib.parallel_backend("loky", n_jobs=2):
            search(X[:600], y[:600], -1, 1)  # starts the loky workers
        times = {name: [] for name in backends}
        results = {}
        for _ in range(repeats):
            for name, backend in backends.items():
                started = time.perf_counter()
                if backend is None:
                    results[name] = search(X, y, 1, epochs)
                else:
                    with joblib.parallel_backend(backend[0]):
                        results[name] = search(X, y, backend[1], epochs)
                times[name].append(time.perf_counter() - started)
    one = results["n_jobs=1"]
    identical = all(
        np.array_equal(one.cv_results_["mean_test_score"], r.cv_results_["mean_test_score"])
        and one.best_params_ == r.best_params_
        for r in results.values()
    )
    medians = {name: statistics.median(values) for name, values in times.items()}
    return {
        "candidates": len(one.cv_results_["params"]),
        "folds": 3,
        "epochs": epochs,
        "cluster_startup_s": startup,
        "worker_engine_threads": worker_threads,
        "main_engine_threads": tarvok.get_num_threads(),
        "times_s": times,
        "median_s": medians,
        "speedup": medians["n_jobs=1"] / medians["dask 2x1"],
        "loky_speedup": medians["n_jobs=1"] / medians["loky 2"],
        "identical": identical,
        "best_params": repr(one.best_params_),
    }


def bench_out_of_core(rows, chunk):
    import dask.array as da
    from dask_ml.wrappers import Incremental

    X = da.random.default_rng(1).standard_normal((rows, FEATURES), chunks=(chunk, FEATURES))
    y = X.map_blocks(label, drop_axis=1, dtype=np.int64)
    with cluster(1, 1) as local, Client(local) as client:
        (before,) = client.run(peak_rss_mib).values()
        started = time.perf_counter()
        model = Incremental(
            MLPClassifier(hidden_layer_sizes=(32,), learning_rate_init=0.003, random_state=0),
            shuffle_blocks=False,
        ).fit(X, y, classes=[0, 1, 2])
        seconds = time.perf_counter() - started
        (peak,) = client.run(peak_rss_mib).values()
    X_test = np.random.default_rng(2).standard_normal((20_000, FEATURES))
    return {
        "rows": rows,
        "data_mib": X.nbytes / 2**20,
        "chunk_rows": chunk,
        "fit_s": seconds,
        "worker_rss_before_mib": before,
        "worker_peak_rss_mib": peak,
        "accuracy": model.score(X_test, label(X_test)),
    }


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--epochs", type=int, default=30, help="max_iter of each search fit")
    parser.add_argument("--rows", type=int, nargs="*", default=[2_000_000, 8_000_000])
    parser.add_argument("--chunk", type=int, default=100_000)
    parser.add_argument("--json", help="also write the results to this file")
    args = parser.parse_args(argv)

    load_before = os.getloadavg()
    report = {"search": bench_search(args.repeats, args.epochs)}
    report["out_of_core"] = [bench_out_of_core(rows, args.chunk) for rows in args.rows]
    report["load_average"] = {"before": load_before, "after": os.getloadavg()}
    report["cores"] = os.cpu_count()

    s = report["search"]
    print(
        f"GridSearchCV, {s['candidates']} candidates x {s['folds']} folds, "
        f"{s['epochs']} epochs per fit (engine threads: main {s['main_engine_threads']}, "
        f"workers {s['worker_engine_threads']}; cluster start {s['cluster_startup_s']:.1f} s)"
    )
    for name, seconds in s["median_s"].items():
        runs = ", ".join(f"{t:.2f}" for t in s["times_s"][name])
        print(f"  {name:9s} median {seconds:6.2f} s  ({runs})")
    print(
        f"  speed-up on Dask {s['speedup']:.2f}x (loky {s['loky_speedup']:.2f}x); "
        f"identical results: {s['identical']}"
    )
    print("Out-of-core Incremental fit, one worker x 1 thread:")
    for o in report["out_of_core"]:
        print(
            f"  {o['rows']:>11,} rows ({o['data_mib']:7,.0f} MiB): fit {o['fit_s']:6.1f} s, "
            f"worker RSS {o['worker_rss_before_mib']:.0f} MiB before, "
            f"peak {o['worker_peak_rss_mib']:.0f} MiB; accuracy {o['accuracy']:.4f}"
        )
    before, after = report["load_average"]["before"], report["load_average"]["after"]
    print(
        f"Load average (1, 5, 15 min) before {before[0]:.2f} {before[1]:.2f} {before[2]:.2f}, "
        f"after {after[0]:.2f} {after[1]:.2f} {after[2]:.2f}; {report['cores']} cores"
    )
    if args.json:
        with open(args.json, "w") as handle:
            json.dump(report, handle, indent=2)
    return 0 if s["identical"] else 1


if __name__ == "__main__":
    sys.exit(main())
