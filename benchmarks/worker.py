"""Runs one engine's share of a benchmark round in a process of its own.

    python worker.py --prepare DATA.npz
    python worker.py --engine NAME --threads N --job JOB.json --out RESULT.json [--check]
    python worker.py --gemm {numpy,tarvok} --threads N --out RESULT.json

The driver (bench.py) sets the threading environment variables before starting
this process; here the process is also pinned to N CPUs and, once the engine is
imported, threadpoolctl caps every BLAS and OpenMP pool it can see. A fresh
process per engine keeps one engine's thread pools, allocator state and imports
from colouring another's numbers, and gives each its own peak-memory reading.
"""

import argparse
import gc
import importlib
import json
import os
import resource
import sys
import time
import traceback

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import workloads  # noqa: E402


def pin_cpus(threads):
    """Restricts the process to `threads` CPUs; returns the CPUs it may use."""
    allowed = sorted(os.sched_getaffinity(0))
    if threads < len(allowed):
        os.sched_setaffinity(0, allowed[:threads])
    return sorted(os.sched_getaffinity(0))


def rss_kb():
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def thread_count():
    try:
        return len(os.listdir("/proc/self/task"))
    except OSError:
        return None


class Clock:
    """Wall time and the process's CPU time (all threads) over a block."""

    def __enter__(self):
        gc.collect()
        gc.disable()
        self.cpu0 = time.process_time()
        self.wall0 = time.perf_counter()
        return self

    def __exit__(self, *exc):
        self.wall = time.perf_counter() - self.wall0
        self.cpu = time.process_time() - self.cpu0
        gc.enable()
        return False

    @property
    def cpu_ratio(self):
        return self.cpu / self.wall if self.wall > 0 else None


def weights_for(store, arch):
    count = workloads.parameter_count(arch)
    return [np.ascontiguousarray(store[f"{arch}_{i}"]) for i in range(count)]


def runs_workload(engine, section, workload):
    """Whether the engine can build the workload's model: the graphs of
    workloads.GRAPHS need a make_graph_trainer, the models of workloads.TABULAR
    a make_tabular_trainer."""
    if section != "training" or workloads.kind(workload["arch"]) == "chain":
        return True
    factory = (
        "make_tabular_trainer" if workloads.is_tabular(workload["arch"]) else "make_graph_trainer"
    )
    return getattr(engine, factory, None) is not None


def run_training(engine, name, workload, store, data, check):
    arch, batch, lr = workload["arch"], workload["batch"], workload["lr"]
    X, Y = workloads.inputs_for(data, arch), workloads.targets_for(data, arch)
    weights = weights_for(store, arch)
    kind = workloads.kind(arch)
    if workloads.is_tabular(arch):
        layout = workloads.TABULAR[arch]
        trainer = engine.make_tabular_trainer(layout, weights, X, Y, batch, lr, workload["epochs"])
    elif kind == "chain":
        trainer = engine.make_trainer(workloads.ARCHITECTURES[arch], weights, X, Y, batch, lr)
    else:
        layers = workloads.dense_layers(arch)
        trainer = engine.make_graph_trainer(kind, layers, weights, X, Y, batch, lr)
    losses = trainer.warmup(workloads.LOSS_CHECK_STEPS if check else 0)
    with Clock() as clock:
        steps = trainer.run(workload["epochs"])
    result = {"status": "ok", "seconds": clock.wall, "steps": steps, "cpu_ratio": clock.cpu_ratio}
    if getattr(trainer, "path", None):
        result["path"] = trainer.path
    if check:
        result["losses"] = losses
    return result


def run_inference(engine, name, workload, store, data, check):
    arch, batch, calls = workload["arch"], workload["batch"], workload["calls"]
    widths = workloads.ARCHITECTURES[arch]
    X = workloads.inputs_for(data, arch)
    predictor = engine.make_predictor(widths, weights_for(store, arch))
    if batch == 1:
        inputs = [predictor.prepare(X[i : i + 1]) for i in range(len(X))]
        warm = min(200, calls)
    else:
        inputs = [predictor.prepare(X[:batch])]
        warm = 2
    for i in range(warm):
        predictor(inputs[i % len(inputs)])
    times = np.empty(calls, dtype=np.float64)
    clock_ns = time.perf_counter_ns
    with Clock() as clock:
        for i in range(calls):
            x = inputs[i % len(inputs)]
            t0 = clock_ns()
            predictor(x)
            times[i] = clock_ns() - t0
    times *= 1e-9
    result = {
        "status": "ok",
        "calls": calls,
        "p50_s": float(np.percentile(times, 50)),
        "p99_s": float(np.percentile(times, 99)),
        "mean_s": float(times.mean()),
        "cpu_ratio": clock.cpu_ratio,
    }
    if check:
        sample = predictor.to_numpy(predictor(predictor.prepare(X[:8])))
        result["sample"] = np.asarray(sample, dtype=np.float64).tolist()
        result["output_kind"] = getattr(predictor, "output_kind", "logits")
    return result


def run_engine(args):
    with open(args.job) as handle:
        job = json.load(handle)
    started = time.perf_counter()
    out = {"engine": args.engine, "threads": args.threads, "cpus": pin_cpus(args.threads)}
    from engines import ENGINES

    try:
        engine = importlib.import_module("engines." + ENGINES[args.engine])
        out["info"] = engine.setup(args.threads)
    except Exception as exc:
        out.update(status="unavailable", error=f"{type(exc).__name__}: {exc}")
        return out
    out["status"] = "ok"
    out["rss_after_import_kb"] = rss_kb()

    limiter = None
    try:
        from threadpoolctl import threadpool_limits

        limiter = threadpool_limits(limits=args.threads)
    except ImportError:
        out["note"] = "threadpoolctl missing: pools capped by environment variables only"

    store = np.load(job["data"])
    data = {key: store[key] for key in workloads.DATA_KEYS}
    sections = (
        ("training", engine.make_trainer, run_training),
        ("inference", engine.make_predictor, run_inference),
    )
    for section, factory, runner in sections:
        out[section] = {}
        if factory is None:
            continue
        for name, workload in job[section].items():
            if not runs_workload(engine, section, workload):
                continue
            try:
                out[section][name] = runner(engine, name, workload, store, data, args.check)
            except Exception as exc:
                out[section][name] = {
                    "status": "failed",
                    "error": f"{type(exc).__name__}: {exc}",
                    "traceback": traceback.format_exc(limit=4),
                }
    out["thread_report"] = engine.thread_report()
    out["os_threads"] = thread_count()
    out["peak_rss_kb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    out["worker_seconds"] = time.perf_counter() - started
    if limiter is not None:
        limiter.restore_original_limits()
    return out


def run_gemm(args, size=512):
    """Best-of GFLOP/s for a size^3 float32 product through NumPy or a DenseLayer."""
    pin_cpus(args.threads)
    try:
        from threadpoolctl import threadpool_limits

        threadpool_limits(limits=args.threads)
    except ImportError:
        pass
    rng = np.random.default_rng(0)
    A = rng.random((size, size), dtype=np.float32)
    B = rng.random((size, size), dtype=np.float32)
    if args.gemm == "numpy":

        def product():
            return A @ B

        flop = 2.0 * size**3
    else:
        # A one-layer tarvok model: its forward is one Eigen product plus a bias row.
        from engines import tarvok_engine

        model = tarvok_engine._model([size, size], [B, np.zeros((1, size), np.float32)])

        def product():
            return model.predict(A)

        flop = 2.0 * size**3 + size * size
    for _ in range(3):
        product()
    best = float("inf")
    for _ in range(args.repeats):
        t0 = time.perf_counter()
        product()
        best = min(best, time.perf_counter() - t0)
    report = {"gflops": flop / best / 1e9, "seconds": best}
    try:
        from threadpoolctl import threadpool_info

        report["pools"] = [
            {
                "api": i.get("internal_api"),
                "num_threads": i.get("num_threads"),
                "architecture": i.get("architecture"),
            }
            for i in threadpool_info()
        ]
    except ImportError:
        pass
    return report


def prepare(path):
    from engines import tarvok_engine

    data = workloads.load_data()
    arrays = dict(data)
    for arch, widths in workloads.ARCHITECTURES.items():
        for i, w in enumerate(tarvok_engine.initial_weights(widths, workloads.SEED)):
            arrays[f"{arch}_{i}"] = w
    for arch, (kind, layers) in workloads.GRAPHS.items():
        weights = tarvok_engine.initial_graph_weights(kind, layers, workloads.SEED)
        for i, w in enumerate(weights):
            arrays[f"{arch}_{i}"] = w
    for arch, layout in workloads.TABULAR.items():
        for i, w in enumerate(tarvok_engine.initial_tabular_weights(layout, workloads.SEED)):
            arrays[f"{arch}_{i}"] = w
    np.savez(path, **arrays)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--prepare")
    parser.add_argument("--engine")
    parser.add_argument("--gemm", choices=["numpy", "tarvok"])
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--job")
    parser.add_argument("--out")
    parser.add_argument("--repeats", type=int, default=30, help="products timed by --gemm")
    parser.add_argument(
        "--check", action="store_true", help="also record early losses and a few predictions"
    )
    args = parser.parse_args(argv)
    if args.prepare:
        prepare(args.prepare)
        return 0
    result = run_gemm(args) if args.gemm else run_engine(args)
    with open(args.out, "w") as handle:
        json.dump(result, handle)
    return 0


if __name__ == "__main__":
    sys.exit(main())
