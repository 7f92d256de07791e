"""Fits of tarvok's MLP ensembles against their members fitted one at a time.

E1 (classifier): the digits, standardised; MLPEnsembleClassifier of
    MLPClassifier(hidden_layer_sizes=(100,), max_iter=100, batch_size=200).
E2 (regressor): make_regression(5000 x 20, noise 10), targets scaled to unit
    variance; MLPEnsembleRegressor of MLPRegressor(hidden_layer_sizes=(32,),
    max_iter=100, batch_size=200).

Both with n_estimators=5 (--members), random_state=0. "one at a time" fits the
same members (the seeds the ensemble draws) in a Python loop, as a user without
the ensemble would; the two must end with the same weights, which the report
checks. Each round times both once, in turn; the report gives medians over
--rounds rounds, the engine's thread count and the load average.

Not part of CI. Pin it to the cores it may use: it runs on as many engine threads
as the process may use, unless --threads says otherwise. On one thread an ensemble
fits its members one after the other; on more, side by side.

    taskset -c 0 python benchmarks/ensembles.py [--rounds 5] [--members 5] [--threads N]
                                                [--problems E1 E2]
"""

import argparse
import os
import platform
import statistics
import sys
import time
import warnings

import numpy as np
from sklearn.base import clone
from sklearn.datasets import load_digits, make_regression
from sklearn.exceptions import ConvergenceWarning
from sklearn.preprocessing import StandardScaler
from sklearn.utils import check_random_state

# The Python package from this checkout.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import tarvok
from tarvok.ensemble import MLPEnsembleClassifier, MLPEnsembleRegressor


def _e1():
    X, y = load_digits(return_X_y=True)
    member = tarvok.MLPClassifier(hidden_layer_sizes=(100,), max_iter=100, batch_size=200)
    return MLPEnsembleClassifier, member, StandardScaler().fit_transform(X), y


def _e2():
    X, y = make_regression(n_samples=5000, n_features=20, noise=10.0, random_state=0)
    member = tarvok.MLPRegressor(hidden_layer_sizes=(32,), max_iter=100, batch_size=200)
    return MLPEnsembleRegressor, member, X, y / y.std()


PROBLEMS = {"E1": _e1, "E2": _e2}


def _one_at_a_time(member, members, X, y):
    # The seeds the ensemble draws from random_state=0, in its order.
    seeds = check_random_state(0).randint(np.iinfo(np.int32).max, size=members)
    return [clone(member).set_params(random_state=int(seed)).fit(X, y) for seed in seeds]


def _same(fitted_a, fitted_b):
    return all(
        np.array_equal(a, b)
        for ma, mb in zip(fitted_a, fitted_b)
        for a, b in zip(ma.coefs_ + ma.intercepts_, mb.coefs_ + mb.intercepts_)
    )


def _cpu():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.partition(":")[2].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def main(argv=None):
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--members", type=int, default=5)
    parser.add_argument("--problems", nargs="+", default=list(PROBLEMS), choices=list(PROBLEMS))
    parser.add_argument("--threads", type=int, help="engine threads (default: the cores allowed)")
    args = parser.parse_args(argv)
    if args.threads is not None:
        tarvok.set_num_threads(args.threads)
    warnings.simplefilter("ignore", ConvergenceWarning)

    print(f"Python {platform.python_version()}, CPU: {_cpu()}")
    load = os.getloadavg()[0]
    print(f"engine threads: {tarvok.get_num_threads()}, load average before: {load:.2f}")
    for name in args.problems:
        ensemble_class, member, X, y = PROBLEMS[name]()
        ensemble_times, loop_times = [], []
        for _ in range(args.rounds):
            started = time.perf_counter()
            ensemble = ensemble_class(member, n_estimators=args.members, random_state=0).fit(X, y)
            ensemble_times.append(time.perf_counter() - started)
            started = time.perf_counter()
            alone = _one_at_a_time(member, args.members, X, y)
            loop_times.append(time.perf_counter() - started)
        same = _same(ensemble.estimators_, alone)
        epochs = statistics.mean(m.n_iter_ for m in alone)
        print(
            f"{name}: {X.shape[0]} x {X.shape[1]}, {args.members} members of {epochs:.0f} "
            f"epochs on average; medians of "
            f"{args.rounds} rounds: ensemble {statistics.median(ensemble_times):.3g} s, one at "
            f"a time {statistics.median(loop_times):.3g} s; same weights: {same}"
        )
    print(f"load average after: {os.getloadavg()[0]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
