"""Fits of tarvok's MLP ensembles against their members fitted one at a time, and
a large ensemble against tabm's ensembles in PyTorch.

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

E32 (a wide ensemble): make_classification(n_samples=50000, n_features=50,
    n_informative=30, random_state=0), standardised; 32 members 50-128-128-128 and
    an output layer (one logit for the two classes in tarvok, two in tabm),
    MLPEnsembleClassifier(MLPClassifier(hidden_layer_sizes=(128,) * 3,
    batch_size=256, max_iter=5, alpha=0, tol=0, n_iter_no_change=10**6),
    n_estimators=32, random_state=0): Adam at 1e-3, batch 256, 5 epochs. Two
    tarvok rows: the default ensemble (each member its own shuffles) and
    share_batches=True (one shuffle for all, the members in lockstep). --members
    does not apply to it. With --peers, tabm's ensembles of k = 32 in PyTorch beside
    them, each fit in a process of its own on the same cores with
    torch.set_num_threads(the engine's thread count): MLP x k (TabM.make(...,
    arch_type="tabm-packed"), 32 independent MLPs) and TabM (arch_type="tabm",
    shared weights with per-member scalings), both n_blocks=3, d_block=128, dropout
    0, d_out=2, trained as tabm trains them: every member gets the same batch (one
    shuffle an epoch) and the loss is the mean over the members of their
    cross-entropies; torch.optim.Adam(lr=1e-3), the same batch size and epochs.
    Each round fits every row once, in turn; the report gives per row the median
    seconds of the whole fit, member-steps per second (members x batches x epochs
    / seconds), the median within-round ratio of that rate to tabm's MLP x k,
    GFLOP/s (6 flops per member weight per training row per epoch; a TabM member
    counts as the MLP it stands for) and its share of the GEMM ceiling at the
    engine's thread count: --ceiling GFLOP/s, or else the best of two runs of
    gemm_ceiling.cpp (compiled here with g++ and Eigen), before and after the
    rounds, and the members' mean training loss over the last epoch, which
    should be close for all but TabM (another model). It also fits members 0
    and 1 of each tarvok row alone (clone(member).set_params(random_state=seed),
    with _batch_seed set to the shared seed for share_batches=True; the seeds
    drawn as the ensemble draws them) and says whether they equal the
    ensemble's members bit for bit. Run only when asked for (--problems E32): a
    round takes a minute or more.

Not part of CI. Pin it to the cores it may use: it runs on as many engine threads
as the process may use, unless --threads says otherwise. On one thread an ensemble
fits its members one after the other; on more, side by side. The peers need
PyTorch and tabm (`pip install torch==2.13.0 tabm`).

    taskset -c 0 python benchmarks/ensembles.py [--rounds 5] [--members 5] [--threads N]
                                                [--problems E1 E2 E32] [--peers]
                                                [--ceiling GFLOPS]
"""

import argparse
import json
import math
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np
from sklearn.base import clone
from sklearn.datasets import load_digits, make_classification, make_regression
from sklearn.exceptions import ConvergenceWarning
from sklearn.preprocessing import StandardScaler
from sklearn.utils import check_random_state

# The Python package from this checkout.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import tarvok
from tarvok.ensemble import MLPEnsembleClassifier, MLPEnsembleRegressor

HERE = os.path.dirname(os.path.abspath(__file__))


def _e1():
    X, y = load_digits(return_X_y=True)
    member = tarvok.MLPClassifier(hidden_layer_sizes=(100,), max_iter=100, batch_size=200)
    return MLPEnsembleClassifier, member, StandardScaler().fit_transform(X), y


def _e2():
    X, y = make_regression(n_samples=5000, n_features=20, noise=10.0, random_state=0)
    member = tarvok.MLPRegressor(hidden_layer_sizes=(32,), max_iter=100, batch_size=200)
    return MLPEnsembleRegressor, member, X, y / y.std()


PROBLEMS = {"E1": _e1, "E2": _e2}
DEFAULT_PROBLEMS = list(PROBLEMS)

# E32: the shape every row of it trains.
E32_MEMBERS = 32
E32_HIDDEN = (128,) * 3
E32_BATCH = 256
E32_EPOCHS = 5
E32_RATE = 1e-3
# How many of the ensemble's members are refitted alone to check their bits.
E32_CHECKED = 2
# tabm's architecture names, and how the report calls them.
PEERS = {"tabm-packed": "tabm MLP x k", "tabm": "tabm TabM"}
# The within-round ratios are taken against this peer.
REFERENCE_PEER = "tabm-packed"


def _e32_data():
    X, y = make_classification(n_samples=50000, n_features=50, n_informative=30, random_state=0)
    return StandardScaler().fit_transform(X), y


def _e32_member():
    return tarvok.MLPClassifier(
        hidden_layer_sizes=E32_HIDDEN,
        batch_size=E32_BATCH,
        max_iter=E32_EPOCHS,
        learning_rate_init=E32_RATE,
        alpha=0,
        tol=0,
        n_iter_no_change=10**6,
    )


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


def _run_pair(name, args):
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


# ---------------------------------------------------------------- E32


def _torch_fit(arch, threads):
    """One whole fit of tabm's ensemble `arch` on E32, in this process; returns the
    seconds it took and the members' mean loss over the last epoch."""
    import tabm
    import torch
    import torch.nn.functional as F

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    X, y = _e32_data()
    started = time.perf_counter()
    features = torch.as_tensor(X, dtype=torch.float32)
    labels = torch.as_tensor(y, dtype=torch.long)
    model = tabm.TabM.make(
        n_num_features=X.shape[1],
        d_out=2,
        n_blocks=len(E32_HIDDEN),
        d_block=E32_HIDDEN[0],
        dropout=0.0,
        k=E32_MEMBERS,
        arch_type=arch,
    )
    optimizer = torch.optim.Adam(model.parameters(), lr=E32_RATE)
    model.train()
    rows = len(features)
    for _ in range(E32_EPOCHS):
        order = torch.randperm(rows)
        epoch_loss = torch.zeros(())
        for start in range(0, rows, E32_BATCH):
            batch = order[start : start + E32_BATCH]
            # (batch, k, 2): every member scores the same rows.
            logits = model(features[batch])
            # The members' losses averaged: with equal batches, the mean over all
            # (row, member) pairs.
            loss = F.cross_entropy(
                logits.flatten(0, 1), labels[batch].repeat_interleave(E32_MEMBERS)
            )
            optimizer.zero_grad(set_to_none=True)
            loss.backward()
            optimizer.step()
            epoch_loss += loss.detach() * len(batch)
    seconds = time.perf_counter() - started
    return seconds, float(epoch_loss) / rows


def _peer_round(arch, threads):
    """A peer's fit in a fresh process, so that PyTorch's OpenMP runtime never
    shares a process with the engine's."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    proc = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--peer-fit", arch, "--threads", str(threads)],
        env=env,
        capture_output=True,
        text=True,
    )
    if proc.returncode != 0:
        raise SystemExit(f"the {PEERS[arch]} fit failed:\n{proc.stderr[-2000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def _peers_missing():
    import importlib.util

    return [name for name in ("torch", "tabm") if importlib.util.find_spec(name) is None]


def _gemm_ceiling(threads):
    """The best GFLOP/s of gemm_ceiling.cpp's 512 x 512 product at `threads`
    threads, or None (and why) without g++ or Eigen's headers."""
    compiler = shutil.which("g++")
    if compiler is None or not os.path.exists("/usr/include/eigen3/Eigen/Core"):
        return None, "g++ or Eigen headers not found"
    with tempfile.TemporaryDirectory() as scratch:
        binary = os.path.join(scratch, "gemm_ceiling")
        build = subprocess.run(
            [
                compiler,
                *("-O3", "-march=native", "-fopenmp", "-DNDEBUG", "-I/usr/include/eigen3"),
                os.path.join(HERE, "gemm_ceiling.cpp"),
                *("-o", binary),
            ],
            capture_output=True,
            text=True,
        )
        if build.returncode != 0:
            return None, "gemm_ceiling.cpp did not compile: " + build.stderr.strip()[-300:]
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        run = subprocess.run(
            [binary, "512", "30"], env=env, capture_output=True, text=True, check=True
        )
    return json.loads(run.stdout)["gflops"], None


def _member_weights(sizes):
    return sum(a * b for a, b in zip(sizes[:-1], sizes[1:]))


def _e32_alone(member, X, y, ensembles):
    """Whether members 0 .. E32_CHECKED-1 of each ensemble equal their fits alone,
    the seeds drawn as MLPEnsembleClassifier draws them from random_state=0."""
    rng = check_random_state(0)
    seeds = rng.randint(np.iinfo(np.int32).max, size=E32_MEMBERS)
    shared_seed = int(rng.randint(np.iinfo(np.int32).max))
    same = {}
    for shared, ensemble in ensembles.items():
        alone = []
        for seed in seeds[:E32_CHECKED]:
            fit = clone(member).set_params(random_state=int(seed))
            if shared:
                fit._batch_seed = shared_seed
            alone.append(fit.fit(X, y))
        same[shared] = _same(ensemble.estimators_[:E32_CHECKED], alone)
    return same


def _run_e32(args, threads):
    member = _e32_member()
    X, y = _e32_data()
    peers = list(PEERS) if args.peers == [] else list(args.peers or [])
    if peers:
        missing = _peers_missing()
        if missing:
            raise SystemExit(
                "--peers needs " + " and ".join(missing) + ": pip install torch==2.13.0 tabm"
            )
    ceiling, ceiling_note = args.ceiling, "given with --ceiling"
    if ceiling is None:
        ceiling, why = _gemm_ceiling(threads)
        ceiling_note = why or "gemm_ceiling.cpp, best of before and after the rounds"

    rows = {False: "tarvok default", True: "tarvok share_batches=True"}
    times = {label: [] for label in [*rows.values(), *(PEERS[p] for p in peers)]}
    losses = {label: [] for label in times}
    ensembles = {}
    for _ in range(args.rounds):
        for shared, label in rows.items():
            started = time.perf_counter()
            ensemble = MLPEnsembleClassifier(
                member, n_estimators=E32_MEMBERS, share_batches=shared, random_state=0
            ).fit(X, y)
            times[label].append(time.perf_counter() - started)
            losses[label].append(statistics.mean(m.loss_ for m in ensemble.estimators_))
            ensembles[shared] = ensemble
        for arch in peers:
            result = _peer_round(arch, threads)
            times[PEERS[arch]].append(result["seconds"])
            losses[PEERS[arch]].append(result["loss"])
    if ceiling is not None and args.ceiling is None:
        after, _ = _gemm_ceiling(threads)
        ceiling = max(ceiling, after or 0.0)
    same = _e32_alone(member, X, y, ensembles)

    fitted = ensembles[False].estimators_[0]
    epochs = fitted.n_iter_
    batches = math.ceil(X.shape[0] / E32_BATCH)
    member_steps = E32_MEMBERS * batches * epochs
    sizes = [X.shape[1], *E32_HIDDEN]
    # tarvok scores two classes with one output unit, tabm with two.
    outputs = fitted.coefs_[-1].shape[1]
    weights = {label: _member_weights([*sizes, outputs]) for label in rows.values()}
    weights.update({PEERS[p]: _member_weights([*sizes, 2]) for p in peers})
    reference = PEERS[REFERENCE_PEER] if REFERENCE_PEER in peers else None
    print(
        f"E32: {X.shape[0]} x {X.shape[1]}, {E32_MEMBERS} members "
        f"{'-'.join(map(str, sizes))}-{outputs} (tabm's: -2), {epochs} epochs of {batches} "
        f"batches of "
        f"{E32_BATCH} ({member_steps} member-steps); medians of {args.rounds} rounds"
    )
    if ceiling is None:
        print(f"GEMM ceiling: unknown ({ceiling_note})")
    else:
        print(f"GEMM ceiling at {threads} thread(s): {ceiling:.1f} GFLOP/s ({ceiling_note})")
    print(
        "| fit | seconds | rounds' range (s) | member-steps/s | vs tabm MLP x k | GFLOP/s "
        "| of ceiling | last epoch's loss |"
    )
    print("|---|---|---|---|---|---|---|---|")
    for label, seconds_each in times.items():
        seconds = statistics.median(seconds_each)
        gflops = 6.0 * weights[label] * E32_MEMBERS * X.shape[0] * epochs / seconds / 1e9
        if reference is None or label == reference:
            ratio = "-"
        else:
            # The rate's ratio is the inverse of the times': equal member-steps.
            within = [r / s for s, r in zip(seconds_each, times[reference])]
            ratio = f"{statistics.median(within):.2f}x"
        share = "-" if ceiling is None else f"{gflops / ceiling:.0%}"
        print(
            f"| {label} | {seconds:.2f} | {min(seconds_each):.2f}-{max(seconds_each):.2f} "
            f"| {member_steps / seconds:,.0f} | {ratio} "
            f"| {gflops:.1f} | {share} | {statistics.median(losses[label]):.4f} |"
        )
    for shared, label in rows.items():
        print(f"{label}: members 0-{E32_CHECKED - 1} equal their fits alone: {same[shared]}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--members", type=int, default=5, help="E1 and E2's ensemble size")
    parser.add_argument(
        "--problems",
        nargs="+",
        default=DEFAULT_PROBLEMS,
        choices=[*PROBLEMS, "E32"],
        help="default: " + " ".join(DEFAULT_PROBLEMS),
    )
    parser.add_argument("--threads", type=int, help="engine threads (default: the cores allowed)")
    parser.add_argument(
        "--peers",
        nargs="*",
        choices=list(PEERS),
        help="E32: also fit tabm's ensembles in PyTorch (all of them when none is named)",
    )
    parser.add_argument(
        "--ceiling",
        type=float,
        help="E32: the GEMM GFLOP/s at this thread count (default: measured here)",
    )
    parser.add_argument("--peer-fit", choices=list(PEERS), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.threads is not None:
        tarvok.set_num_threads(args.threads)
    threads = tarvok.get_num_threads()
    if args.peer_fit:
        seconds, loss = _torch_fit(args.peer_fit, threads)
        print(json.dumps({"seconds": seconds, "loss": loss}))
        return 0
    warnings.simplefilter("ignore", ConvergenceWarning)

    print(f"Python {platform.python_version()}, CPU: {_cpu()}")
    load = os.getloadavg()[0]
    print(f"engine threads: {threads}, load average before: {load:.2f}")
    for name in args.problems:
        if name == "E32":
            _run_e32(args, threads)
        else:
            _run_pair(name, args)
    print(f"load average after: {os.getloadavg()[0]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
