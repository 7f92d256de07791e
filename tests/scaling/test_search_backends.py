"""Searches and cross-validation on joblib's process backend (loky), on a local
Dask cluster and on a local Ray runtime give exactly the scores and best
parameters of the same search run in this process with n_jobs=1, and the engine
in each worker uses the threads the worker was given.

Each backend runs in a child interpreter in a session of its own, bounded in
time: a cluster that hangs is killed with everything it started, and the test
fails instead of the suite."""

import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("sklearn")

import joblib
from support import threads

# Seconds for one backend's child: starting a cluster takes 5 to 15 s on a loaded
# 2-core machine, the searches a few seconds.
TIMEOUT = 300

# The searches, defined once: run here with n_jobs=1 and in the child with n_jobs=-1.
SEARCHES = """
import json
import warnings
import numpy as np
from scipy.stats import loguniform
from sklearn.datasets import load_digits
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import GridSearchCV, RandomizedSearchCV, cross_val_score
from tarvok import MLPClassifier
from tarvok import model_selection as side_by_side

def searches(n_jobs):
    warnings.simplefilter("ignore", ConvergenceWarning)
    X, y = load_digits(return_X_y=True)
    X, y = X[:600] / 16.0, y[:600]
    model = MLPClassifier(hidden_layer_sizes=(16,), max_iter=6, random_state=0)
    grid = GridSearchCV(
        model, {"alpha": [1e-4, 1e-1], "hidden_layer_sizes": [(16,), (24,)]},
        cv=3, scoring="neg_log_loss", n_jobs=n_jobs).fit(X, y)
    randomized = RandomizedSearchCV(
        model, {"learning_rate_init": loguniform(1e-3, 1e-1), "batch_size": [32, 64]},
        n_iter=4, cv=3, scoring="neg_log_loss", random_state=0, n_jobs=n_jobs).fit(X, y)
    scores = cross_val_score(model, X, y, cv=4, scoring="neg_log_loss", n_jobs=n_jobs)
    # The same fits grouped and trained side by side, a group per worker.
    grouped = side_by_side.GridSearchCV(
        model, {"alpha": [1e-4, 1e-1], "hidden_layer_sizes": [(16,), (24,)]},
        cv=3, scoring="neg_log_loss", n_jobs=n_jobs).fit(X, y)
    folds = side_by_side.cross_validate(model, X, y, cv=4, scoring="neg_log_loss", n_jobs=n_jobs)
    return {
        "grid": list(grid.cv_results_["mean_test_score"]),
        "grid_best": repr(grid.best_params_),
        "randomized": list(randomized.cv_results_["mean_test_score"]),
        "randomized_best": repr(randomized.best_params_),
        "cross_val_score": list(scores),
        "grouped": list(grouped.cv_results_["mean_test_score"]),
        "grouped_best": repr(grouped.best_params_),
        "grouped_folds": list(folds["test_score"]),
    }
"""

# Per backend: the modules it needs, and the child's code around the searches. The
# child prints one JSON line: the searches' results and each worker's thread count.
BACKENDS = {
    "loky": (
        [],
        """
        import joblib, tarvok
        with joblib.parallel_backend("loky", n_jobs=2):
            results = searches(-1)
            threads = joblib.Parallel()(joblib.delayed(tarvok.get_num_threads)() for _ in range(2))
        """,
    ),
    "dask": (
        ["dask", "distributed"],
        """
        import logging, joblib, tarvok
        from distributed import Client, LocalCluster
        if __name__ == "__main__":
            with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                              host="127.0.0.1", dashboard_address=None,
                              silence_logs=logging.ERROR) as cluster, Client(cluster) as client:
                with joblib.parallel_backend("dask"):
                    results = searches(-1)
                threads = list(client.run(tarvok.get_num_threads).values())
        """,
    ),
    "ray": (
        ["ray"],
        """
        import joblib, ray, tarvok
        from ray.util.joblib import register_ray
        register_ray()
        ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False,
                 configure_logging=False)
        try:
            with joblib.parallel_backend("ray"):
                results = searches(-1)
            worker_threads = ray.remote(tarvok.get_num_threads)
            threads = ray.get([worker_threads.remote() for _ in range(2)])
        finally:
            ray.shutdown()
        """,
    ),
}


REPORT = """
print(json.dumps({"results": results, "threads": threads}))
"""


def run_bounded(code):
    """Runs `code` in a new session and returns its last output line as JSON; on
    timeout the whole process group (workers and daemons included) is killed."""
    child = subprocess.Popen(
        [sys.executable, "-c", code],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        out, err = child.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        out, err = child.communicate()
        pytest.fail(f"the child did not finish in {TIMEOUT} s:\n{err[-3000:]}")
    assert child.returncode == 0, err[-3000:]
    return json.loads(out.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def sequential():
    namespace = {}
    exec(SEARCHES, namespace)
    return namespace["searches"](1)


@pytest.mark.parametrize("backend", sorted(BACKENDS))
def test_parallel_search_repeats_the_sequential_one(backend, sequential):
    modules, code = BACKENDS[backend]
    for module in modules:
        pytest.importorskip(module)
    report = run_bounded(SEARCHES + textwrap.dedent(code) + REPORT)
    assert report["results"] == sequential
    # Dask and Ray give each worker one core here, joblib each of its 2 workers half
    # of the machine; an OMP_NUM_THREADS set here is passed on to every worker instead.
    expected = threads.in_worker(max(1, joblib.cpu_count() // 2) if backend == "loky" else 1)
    assert report["threads"] == [expected, expected]


def test_the_grouped_search_scores_as_scikit_learns(sequential):
    assert sequential["grouped"] == sequential["grid"]
    assert sequential["grouped_best"] == sequential["grid_best"]
    assert sequential["grouped_folds"] == sequential["cross_val_score"]
