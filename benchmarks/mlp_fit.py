"""Whole fits of tarvok's MLPClassifier against scikit-learn's and skorch's.

The same network (64 -> hidden -> 10, ReLU), the same standardised digits data
(a stratified quarter held out), batch size, epochs and initial learning rate for
every engine; early stopping off, so each stochastic fit runs exactly --epochs
epochs. Solvers: 'adam', 'sgd' (Nesterov momentum 0.9) and 'lbfgs' (--lbfgs-iter
iterations at most; skorch has no counterpart and is left out there). skorch
(PyTorch's scikit-learn wrapper) trains the same nn.Sequential with
torch.optim.Adam or SGD(momentum=0.9, nesterov=True) and the same L2 weight decay
on the weights only; it is skipped when not installed.

Rounds are interleaved (one fit of each engine per round, seed = round) and the
table gives median wall times, time ratios against tarvok and mean held-out
accuracies. Threads are capped at --threads for every engine (BLAS, OpenMP,
torch); the load average is printed before and after.

    python benchmarks/mlp_fit.py [--solvers adam sgd lbfgs] [--epochs 100]
        [--hidden 100] [--rounds 5] [--threads 1]
"""

import argparse
import os
import statistics
import sys
import time
import warnings


def _cap_threads(n):
    # Before NumPy, the engine or torch start their thread pools.
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[name] = str(n)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--solvers", nargs="+", default=["adam", "sgd", "lbfgs"])
    parser.add_argument("--epochs", type=int, default=100)
    parser.add_argument("--lbfgs-iter", type=int, default=100)
    parser.add_argument("--hidden", type=int, default=100)
    parser.add_argument("--batch-size", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args(argv)
    _cap_threads(args.threads)

    import numpy as np
    from sklearn.datasets import load_digits
    from sklearn.exceptions import ConvergenceWarning
    from sklearn.model_selection import train_test_split
    from sklearn.neural_network import MLPClassifier as SklearnMLP
    from sklearn.preprocessing import StandardScaler
    from threadpoolctl import threadpool_limits

    # The estimators are pure Python: take them from this checkout.
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from tarvok import MLPClassifier as TarvokMLP

    X, y = load_digits(return_X_y=True)
    X_train, X_test, y_train, y_test = train_test_split(
        X, y, test_size=0.25, random_state=0, stratify=y
    )
    scaler = StandardScaler().fit(X_train)
    X_train = scaler.transform(X_train).astype(np.float32)
    X_test = scaler.transform(X_test).astype(np.float32)
    alpha = 1e-4

    def settings(solver):
        common = dict(hidden_layer_sizes=(args.hidden,), activation="relu", alpha=alpha)
        if solver == "lbfgs":
            return dict(common, solver="lbfgs", max_iter=args.lbfgs_iter, tol=0.0)
        lr = 1e-3 if solver == "adam" else 1e-2
        return dict(
            common,
            solver=solver,
            batch_size=args.batch_size,
            learning_rate_init=lr,
            max_iter=args.epochs,
            n_iter_no_change=np.inf,
        )

    engines = {
        "tarvok": lambda solver, seed: TarvokMLP(random_state=seed, **settings(solver)),
        "scikit-learn": lambda solver, seed: SklearnMLP(random_state=seed, **settings(solver)),
    }
    skorch_note = _skorch_engine(engines, args, alpha, len(X_train))

    print(
        f"Digits: {len(X_train)} training and {len(X_test)} test images; network 64 -> "
        f"{args.hidden} -> 10 ReLU; batch {args.batch_size}, {args.epochs} epochs "
        f"(lbfgs: at most {args.lbfgs_iter} iterations); {args.rounds} rounds; "
        f"{args.threads} thread(s); load average {os.getloadavg()[0]:.2f}"
    )
    if skorch_note:
        print(skorch_note)
    print()
    print(
        f"{'solver':<8}{'engine':<14}{'median fit (s)':>16}{'x tarvok time':>15}"
        f"{'iterations':>12}{'test accuracy':>22}"
    )
    with threadpool_limits(limits=args.threads):
        for solver in args.solvers:
            names = [n for n in engines if not (n == "skorch" and solver == "lbfgs")]
            times = {n: [] for n in names}
            scores = {n: [] for n in names}
            iters = {}
            for seed in range(args.rounds):
                for name in names:
                    model = engines[name](solver, seed)
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore", ConvergenceWarning)
                        started = time.perf_counter()
                        model.fit(X_train, y_train)
                        times[name].append(time.perf_counter() - started)
                    scores[name].append(float(np.mean(model.predict(X_test) == y_test)))
                    iters[name] = getattr(model, "n_iter_", args.epochs)
            ours = statistics.median(times["tarvok"])
            for name in names:
                median = statistics.median(times[name])
                print(
                    f"{solver:<8}{name:<14}{median:>16.3f}{median / ours:>14.1f}x"
                    f"{iters[name]:>12}{np.mean(scores[name]):>14.4f} ± {np.std(scores[name]):.4f}"
                )
    print()
    print(f"load average after: {os.getloadavg()[0]:.2f}")
    return 0


def _skorch_engine(engines, args, alpha, n_train):
    try:
        import torch
        from skorch import NeuralNetClassifier
    except ImportError as error:
        return f"skorch: skipped ({error})"
    torch.set_num_threads(args.threads)

    def make(solver, seed):
        torch.manual_seed(seed)
        module = torch.nn.Sequential(
            torch.nn.Linear(64, args.hidden), torch.nn.ReLU(), torch.nn.Linear(args.hidden, 10)
        )
        if solver == "adam":
            optimizer, extra = torch.optim.Adam, {"optimizer__lr": 1e-3}
        else:
            optimizer = torch.optim.SGD
            extra = {"optimizer__lr": 1e-2, "optimizer__momentum": 0.9, "optimizer__nesterov": True}
        return _TargetsAsInt64(
            module,
            criterion=torch.nn.CrossEntropyLoss,
            optimizer=optimizer,
            # scikit-learn's alpha / batch rows on the weights only, as weight decay.
            optimizer__param_groups=[
                ("0.weight", {"weight_decay": alpha / args.batch_size}),
                ("2.weight", {"weight_decay": alpha / args.batch_size}),
            ],
            max_epochs=args.epochs,
            batch_size=args.batch_size,
            train_split=None,
            iterator_train__shuffle=True,
            verbose=0,
            **extra,
        )

    class _TargetsAsInt64:
        def __init__(self, module, **kwargs):
            self.net = NeuralNetClassifier(module, **kwargs)
            self.n_iter_ = kwargs["max_epochs"]

        def fit(self, X, y):
            self.net.fit(X, y.astype("int64"))
            return self

        def predict(self, X):
            return self.net.predict(X)

    engines["skorch"] = make
    return f"skorch {__import__('skorch').__version__}, torch {torch.__version__}"


if __name__ == "__main__":
    sys.exit(main())
