"""Held-out quality of tarvok's MLP estimators beside scikit-learn's, setting by setting.

For each data set, hidden activation and solver, both libraries fit the same
network (one hidden layer of --hidden units) with the same settings and seeds
on the same 70/30 split of standardised data; the table gives the mean and
standard deviation over the seeds of the held-out accuracy (classifiers; exact
subset accuracy for the multilabel set) or R² (regressors), and the gap between
the means. Data: digits, breast cancer, wine, iris, diabetes, a multilabel
problem (4 labels) and a multi-output regression (3 targets).

    python benchmarks/mlp_quality.py [--seeds 5] [--hidden 16]
        [--datasets digits wine ...] [--solvers adam sgd lbfgs]
"""

import argparse
import os
import sys
import warnings

import numpy as np
from sklearn import datasets
from sklearn import neural_network as reference
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The estimators of this checkout, even when another tarvok is installed.
import tarvok


def _standardised_target(X, y):
    return X, (y - y.mean(axis=0)) / y.std(axis=0)


# name -> (estimator, loader returning X, y)
DATA = {
    "digits": ("MLPClassifier", lambda: datasets.load_digits(return_X_y=True)),
    "breast_cancer": ("MLPClassifier", lambda: datasets.load_breast_cancer(return_X_y=True)),
    "wine": ("MLPClassifier", lambda: datasets.load_wine(return_X_y=True)),
    "iris": ("MLPClassifier", lambda: datasets.load_iris(return_X_y=True)),
    "diabetes": (
        "MLPRegressor",
        lambda: _standardised_target(*datasets.load_diabetes(return_X_y=True)),
    ),
    "multilabel": (
        "MLPClassifier",
        lambda: datasets.make_multilabel_classification(
            n_samples=300, n_features=10, n_classes=4, random_state=0
        ),
    ),
    "multi_output": (
        "MLPRegressor",
        lambda: _standardised_target(
            *datasets.make_regression(
                n_samples=300,
                n_features=8,
                n_informative=6,
                n_targets=3,
                noise=5.0,
                random_state=0,
            )
        ),
    ),
}
# The same epochs for both libraries; few enough that the fits stop at max_iter.
SOLVER_SETTINGS = {
    "adam": dict(learning_rate_init=0.01, max_iter=20),
    "sgd": dict(learning_rate_init=0.05, max_iter=20),
    "lbfgs": dict(max_iter=30),
}
ACTIVATIONS = ["identity", "logistic", "tanh", "relu"]


def held_out_scores(module, name, split, settings, seeds):
    X_train, X_test, y_train, y_test = split
    scores = []
    for seed in seeds:
        model = getattr(module, name)(random_state=seed, **settings)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            model.fit(X_train, y_train)
        scores.append(model.score(X_test, y_test))
    return np.array(scores)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=5)
    parser.add_argument("--hidden", type=int, default=16)
    parser.add_argument("--datasets", nargs="+", default=list(DATA), choices=list(DATA))
    parser.add_argument("--solvers", nargs="+", default=list(SOLVER_SETTINGS))
    args = parser.parse_args(argv)
    seeds = range(args.seeds)

    print(
        f"One hidden layer of {args.hidden}; 70/30 split; mean ± std over {args.seeds} seeds "
        "of accuracy (classifiers) or R² (regressors)"
    )
    print(
        f"{'data':<14}{'activation':<11}{'solver':<7}{'tarvok':>17}{'scikit-learn':>17}{'gap':>9}"
    )
    widest = 0.0
    for dataset in args.datasets:
        name, load = DATA[dataset]
        X, y = load()
        stratify = y if name == "MLPClassifier" and np.ndim(y) == 1 else None
        X_train, X_test, y_train, y_test = train_test_split(
            X, y, test_size=0.3, random_state=0, stratify=stratify
        )
        scaler = StandardScaler().fit(X_train)
        split = (scaler.transform(X_train), scaler.transform(X_test), y_train, y_test)
        for activation in ACTIVATIONS:
            for solver in args.solvers:
                settings = dict(
                    hidden_layer_sizes=(args.hidden,),
                    activation=activation,
                    solver=solver,
                    **SOLVER_SETTINGS[solver],
                )
                ours = held_out_scores(tarvok, name, split, settings, seeds)
                theirs = held_out_scores(reference, name, split, settings, seeds)
                gap = ours.mean() - theirs.mean()
                widest = max(widest, abs(gap))
                print(
                    f"{dataset:<14}{activation:<11}{solver:<7}"
                    f"{ours.mean():>9.4f} ± {ours.std():.3f}"
                    f"{theirs.mean():>9.4f} ± {theirs.std():.3f}{gap:>+9.4f}"
                )
    print(f"\nwidest gap between the means: {widest:.4f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
