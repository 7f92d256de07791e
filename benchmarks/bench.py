"""Side-by-side benchmark of tarvok against its peers; run through benchmarks/run.sh.

    python benchmarks/bench.py [--quick | --smoke] [--out DIR] [--threads 1,2]
                               [--engines tarvok,numpy,...] [--rounds N]

Every engine trains the same networks from the same initial weights (tarvok's,
exported once) on the same batches in the same order, with Adam (lr 1e-3) and
softmax cross-entropy averaged over the batch. Each engine runs in a process of
its own; rounds alternate between the engines, and every ratio is taken within
one round (peer time / tarvok time, so above 1 means tarvok is faster) before the
median, minimum and maximum over the rounds are reported.

--smoke runs only tarvok and NumPy for a handful of steps in one round and
writes to a temporary directory unless --out is given; it needs neither
PyTorch, JAX nor ONNX Runtime, nor a compiler.
"""
import argparse
import datetime
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import workloads  # noqa: E402
from engines import ENGINES  # noqa: E402  (a dict of names only; imports no engine)

WORKER = os.path.join(HERE, "worker.py")
SMOKE_ENGINES = ["tarvok", "numpy"]
THREAD_VARS = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
               "VECLIB_MAXIMUM_THREADS", "NUMEXPR_NUM_THREADS")
# What a fresh interpreter imports to use each engine, and the installed
# distributions whose directories make up its size on disk.
IMPORTS = {
    "tarvok": "tarvok", "numpy": "numpy", "torch": "torch", "torch.compile": "torch",
    "jax": "jax", "sklearn": "sklearn.neural_network", "onnxruntime": "onnxruntime",
}
DISTRIBUTIONS = {
    "tarvok": ["tarvok"], "numpy": ["numpy"], "torch": ["torch"], "torch.compile": ["torch"],
    "jax": ["jax", "jaxlib"], "sklearn": ["scikit-learn"], "onnxruntime": ["onnxruntime"],
}
WORKER_TIMEOUT = 3600


def log(message):
    print(message, flush=True)


def median(values):
    ordered = sorted(values)
    n = len(ordered)
    if n == 0:
        return None
    mid = n // 2
    return ordered[mid] if n % 2 else 0.5 * (ordered[mid - 1] + ordered[mid])


# ---------------------------------------------------------------- environment

def worker_env(threads, smoke):
    env = dict(os.environ)
    for var in THREAD_VARS:
        env[var] = str(threads)
    env["XLA_FLAGS"] = "--xla_cpu_multi_thread_eigen={} intra_op_parallelism_threads={}".format(
        "false" if threads == 1 else "true", threads)
    env["JAX_PLATFORMS"] = "cpu"
    env["TF_CPP_MIN_LOG_LEVEL"] = "2"
    if not smoke:
        # Set on some machines to keep old OpenBLAS builds safe; they slow a current
        # one, so the benchmark (never the tests) drops both together.
        env.pop("OPENBLAS_CORETYPE", None)
        env.pop("OPENBLAS_L2_SIZE", None)
    return env


def pinned(threads):
    cpus = sorted(os.sched_getaffinity(0))[:threads]
    return lambda: os.sched_setaffinity(0, cpus)


def run_json(cmd, env, out_path, timeout=WORKER_TIMEOUT, preexec=None):
    """Runs a worker and returns its JSON result, or a failure record."""
    if os.path.exists(out_path):
        os.remove(out_path)
    started = time.perf_counter()
    try:
        proc = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, timeout=timeout, preexec_fn=preexec)
    except subprocess.TimeoutExpired:
        return {"status": "failed", "error": "timed out after {} s".format(timeout)}
    if proc.returncode != 0 or not os.path.exists(out_path):
        tail = (proc.stderr or proc.stdout or "").strip().splitlines()[-6:]
        return {"status": "failed",
                "error": "exit code {}: {}".format(proc.returncode, " | ".join(tail))}
    with open(out_path) as handle:
        result = json.load(handle)
    result.setdefault("status", "ok")
    result["wall_seconds"] = time.perf_counter() - started
    return result


# ---------------------------------------------------------------- machine

def read_first(path, prefix):
    try:
        with open(path) as handle:
            for line in handle:
                if line.startswith(prefix):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return None


def command_line(cmd):
    try:
        return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              universal_newlines=True, timeout=30).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return ""


def eigen_version():
    macros = "/usr/include/eigen3/Eigen/src/Core/util/Macros.h"
    parts = {}
    try:
        with open(macros) as handle:
            for line in handle:
                for key in ("WORLD", "MAJOR", "MINOR"):
                    token = "#define EIGEN_{}_VERSION".format(key)
                    if line.startswith(token):
                        parts[key] = line.split()[-1]
    except OSError:
        return None
    return "{WORLD}.{MAJOR}.{MINOR}".format(**parts) if len(parts) == 3 else None


def machine_description():
    mem = read_first("/proc/meminfo", "MemTotal")
    dirty = command_line(["git", "-C", ROOT, "status", "--porcelain", "--", "autograd", "core",
                          "layers", "bindings", "CMakeLists.txt", "pyproject.toml", "tarvok"])
    return {
        "cpu": read_first("/proc/cpuinfo", "model name") or platform.processor(),
        "logical_cpus": os.cpu_count(),
        "usable_cpus": len(os.sched_getaffinity(0)),
        "memory": mem,
        "os": platform.platform(),
        "python": platform.python_version(),
        "compiler": command_line(["g++", "--version"]).splitlines()[0:1],
        "eigen": eigen_version(),
        "tarvok_commit": command_line(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"]),
        "tarvok_sources_modified": bool(dirty),
        "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
    }


# ---------------------------------------------------------------- ceiling

def compile_eigen_gemm(scratch):
    source = os.path.join(HERE, "gemm_ceiling.cpp")
    compiler = shutil.which("g++")
    if compiler is None or not os.path.exists("/usr/include/eigen3/Eigen/Core"):
        return None, "g++ or Eigen headers not found"
    binary = os.path.join(scratch, "gemm_ceiling")
    cmd = [compiler, "-O3", "-march=native", "-fopenmp", "-DNDEBUG", "-I/usr/include/eigen3",
           source, "-o", binary]
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True)
    if proc.returncode != 0:
        return None, "compile failed: " + proc.stderr.strip()[-300:]
    return binary, None


def ceiling_repeats(smoke):
    # Smoke runs only need a number, and sanitizer builds make each product slow.
    return 3 if smoke else 30


def measure_ceiling(threads, scratch, smoke, eigen_binary):
    env = worker_env(threads, smoke)
    out = os.path.join(scratch, "gemm.json")
    entry = {}
    for which in ("numpy", "tarvok"):
        repeats = str(ceiling_repeats(smoke))
        result = run_json([sys.executable, WORKER, "--gemm", which, "--threads", str(threads),
                           "--repeats", repeats, "--out", out], env, out)
        entry[which] = result.get("gflops") if result.get("status") == "ok" else None
    entry["eigen"] = None
    if eigen_binary:
        try:
            proc = subprocess.run([eigen_binary, "512", str(ceiling_repeats(smoke))], env=env,
                                  stdout=subprocess.PIPE,
                                  universal_newlines=True, timeout=300, preexec_fn=pinned(threads))
            eigen = json.loads(proc.stdout)
            entry["eigen"] = eigen["gflops"]
            entry["eigen_threads"] = eigen["eigen_threads"]
        except (OSError, ValueError, KeyError, subprocess.SubprocessError):
            pass
    return entry


def combine_ceilings(first, second):
    """Keeps the best reading of each method: the machine is shared, and a busy
    moment only ever lowers a measured peak."""
    merged = {}
    for key in set(first) | set(second):
        values = [v for v in (first.get(key), second.get(key)) if v is not None]
        merged[key] = max(values) if values else None
    return merged


# ---------------------------------------------------------------- rounds

def job_for(engine, mode_plan, data_path):
    training = {}
    for name, (arch, batch, _) in workloads.TRAINING.items():
        epochs = mode_plan["training"][name]
        epochs = max(1, epochs // workloads.STEP_DIVISORS.get((engine, name), 1))
        training[name] = {"arch": arch, "batch": batch, "epochs": epochs,
                          "lr": workloads.LEARNING_RATE}
    inference = {}
    for name, (arch, batch, _) in workloads.INFERENCE.items():
        inference[name] = {"arch": arch, "batch": batch, "calls": mode_plan["inference"][name]}
    return {"data": data_path, "training": training, "inference": inference}


def run_rounds(engines, thread_counts, rounds, mode_plan, scratch, data_path, smoke):
    runs = {t: {e: [] for e in engines} for t in thread_counts}
    unavailable = {}
    jobs = {}
    for engine in engines:
        path = os.path.join(scratch, "job-{}.json".format(engine.replace(".", "_")))
        with open(path, "w") as handle:
            json.dump(job_for(engine, mode_plan, data_path), handle)
        jobs[engine] = path
    active = list(engines)
    for r in range(rounds):
        # The starting engine moves each round so no engine always runs first.
        shift = r % len(active)
        order = active[shift:] + active[:shift]
        for threads in thread_counts:
            env = worker_env(threads, smoke)
            for engine in order:
                if engine in unavailable:
                    continue
                out = os.path.join(scratch, "result.json")
                cmd = [sys.executable, WORKER, "--engine", engine, "--threads", str(threads),
                       "--job", jobs[engine], "--out", out]
                if r == 0:
                    cmd.append("--check")
                result = run_json(cmd, env, out)
                status = result.get("status")
                if status == "unavailable" or (status == "failed" and r == 0
                                               and not result.get("training")):
                    unavailable[engine] = result.get("error", status)
                    log("  {}: skipped ({})".format(engine, unavailable[engine]))
                    continue
                result["round"] = r
                runs[threads][engine].append(result)
                log("  round {}/{} {} thread{} {:<14} {:6.1f} s".format(
                    r + 1, rounds, threads, "" if threads == 1 else "s", engine,
                    result.get("wall_seconds", 0.0)))
        active = [e for e in active if e not in unavailable]
        if "tarvok" in unavailable:
            raise SystemExit("tarvok itself could not run: " + unavailable["tarvok"])
    return runs, unavailable


# ---------------------------------------------------------------- summaries

def by_round(results, section, name):
    """{round: entry} for the rounds in which the workload ran successfully."""
    found = {}
    for result in results:
        entry = result.get(section, {}).get(name)
        if entry and entry.get("status") == "ok":
            found[result["round"]] = entry
    return found


def first_error(results, section, name):
    for result in results:
        entry = result.get(section, {}).get(name)
        if entry and entry.get("status") != "ok":
            return entry.get("error")
        if result.get("status") != "ok":
            return result.get("error")
    return None


def ratio_stats(peer, base, key):
    ratios = [peer[r][key] / base[r][key] for r in peer if r in base and base[r][key] > 0]
    if not ratios:
        return None
    return {"median": median(ratios), "min": min(ratios), "max": max(ratios)}


def fractions(gflops, ceiling):
    """Achieved rate over the best GEMM rate and over Eigen's own (tarvok's kernel)."""
    best, eigen = ceiling.get("ceiling"), ceiling.get("eigen") or ceiling.get("tarvok")
    return {"frac_ceiling": gflops / best if best else None,
            "frac_eigen": gflops / eigen if eigen else None}


def summarize_training(runs, engines, ceilings):
    summary = {}
    for threads, per_engine in runs.items():
        table = summary[str(threads)] = {}
        for name, (arch, batch, _) in workloads.TRAINING.items():
            row = table[name] = {}
            flop = workloads.training_flop(arch, batch)
            base = {r: {"sec": e["seconds"] / e["steps"]}
                    for r, e in by_round(per_engine.get("tarvok", []), "training", name).items()}
            for engine in engines:
                found = by_round(per_engine.get(engine, []), "training", name)
                if not found:
                    if per_engine.get(engine) and any(
                            name in r.get("training", {}) for r in per_engine[engine]):
                        row[engine] = {"status": "failed",
                                       "error": first_error(per_engine[engine], "training", name)}
                    continue
                per_round = {r: {"sec": e["seconds"] / e["steps"]} for r, e in found.items()}
                sec = median([v["sec"] for v in per_round.values()])
                gflops = flop / sec / 1e9
                row[engine] = {
                    "status": "ok", "steps": next(iter(found.values()))["steps"],
                    "rounds": len(found), "sec_per_step": sec, "steps_per_s": 1.0 / sec,
                    "per_round_steps_per_s": [1.0 / per_round[r]["sec"] for r in sorted(per_round)],
                    "ratio": None if engine == "tarvok" else ratio_stats(per_round, base, "sec"),
                    "gflops": gflops,
                    "cpu_ratio": median([e["cpu_ratio"] for e in found.values()
                                         if e.get("cpu_ratio") is not None]),
                }
                row[engine].update(fractions(gflops, ceilings[threads]))
    return summary


def summarize_inference(runs, engines, ceilings):
    summary = {}
    for threads, per_engine in runs.items():
        table = summary[str(threads)] = {}
        for name, (arch, batch, _) in workloads.INFERENCE.items():
            row = table[name] = {}
            flop = workloads.inference_flop(arch, batch)
            base = by_round(per_engine.get("tarvok", []), "inference", name)
            for engine in engines:
                found = by_round(per_engine.get(engine, []), "inference", name)
                if not found:
                    if per_engine.get(engine) and any(
                            name in r.get("inference", {}) for r in per_engine[engine]):
                        row[engine] = {"status": "failed",
                                       "error": first_error(per_engine[engine], "inference", name)}
                    continue
                p50 = median([e["p50_s"] for e in found.values()])
                gflops = flop / p50 / 1e9
                row[engine] = {
                    "status": "ok", "calls": next(iter(found.values()))["calls"],
                    "rounds": len(found), "p50_us": p50 * 1e6,
                    "p99_us": median([e["p99_s"] for e in found.values()]) * 1e6,
                    "mean_us": median([e["mean_s"] for e in found.values()]) * 1e6,
                    "ratio": None if engine == "tarvok" else ratio_stats(found, base, "p50_s"),
                    "gflops": gflops,
                    "cpu_ratio": median([e["cpu_ratio"] for e in found.values()
                                         if e.get("cpu_ratio") is not None]),
                }
                row[engine].update(fractions(gflops, ceilings[threads]))
    return summary


def softmax_rows(rows):
    import numpy as np
    z = np.asarray(rows, dtype=np.float64)
    z = np.exp(z - z.max(axis=1, keepdims=True))
    return z / z.sum(axis=1, keepdims=True)


def agreement(runs, engines):
    """Early training losses and a few predictions, each against tarvok's."""
    import numpy as np
    threads = min(runs)
    checks = {}
    for engine in engines:
        for result in runs[threads].get(engine, []):
            if result.get("round") == 0:
                checks[engine] = result
    base = checks.get("tarvok", {})
    losses, outputs = {}, {}
    for name in workloads.TRAINING:
        ref = base.get("training", {}).get(name, {}).get("losses")
        row = losses[name] = {}
        for engine, result in checks.items():
            got = result.get("training", {}).get(name, {}).get("losses")
            if not got:
                continue
            entry = row[engine] = {"losses": got}
            if ref and engine != "tarvok":
                k = min(len(ref), len(got))
                entry["max_rel_diff"] = max(abs(a - b) / max(abs(b), 1e-12)
                                            for a, b in zip(got[:k], ref[:k]))
    for name in workloads.INFERENCE:
        ref = base.get("inference", {}).get(name, {}).get("sample")
        row = outputs[name] = {}
        for engine, result in checks.items():
            entry = result.get("inference", {}).get(name, {})
            if engine == "tarvok" or not ref or "sample" not in entry:
                continue
            expected = np.asarray(ref)
            if entry.get("output_kind") == "probabilities":
                expected = softmax_rows(ref)
            difference = np.abs(np.asarray(entry["sample"]) - expected).max()
            row[engine] = {"max_abs_diff": float(difference),
                           "compared": entry.get("output_kind", "logits")}
    return {"threads": threads, "losses": losses, "outputs": outputs}


def engine_facts(runs, engines, unavailable, import_times, sizes):
    facts = {}
    for engine in engines:
        fact = facts[engine] = {"status": "skipped" if engine in unavailable else "ok"}
        if engine in unavailable:
            fact["reason"] = unavailable[engine]
        threads_used = {}
        for threads, per_engine in runs.items():
            results = [r for r in per_engine.get(engine, []) if r.get("status") == "ok"]
            if not results:
                continue
            last = results[-1]
            fact.setdefault("version", last.get("info", {}))
            threads_used[str(threads)] = {
                "report": last.get("thread_report"), "cpus": last.get("cpus"),
                "os_threads": last.get("os_threads"),
                "peak_rss_mb": max(r.get("peak_rss_kb") or 0 for r in results) / 1024.0,
                "rss_after_import_mb": (last.get("rss_after_import_kb") or 0) / 1024.0,
            }
        fact["threads"] = threads_used
        fact["import_s"] = import_times.get(engine)
        fact["installed_mb"] = sizes.get(engine)
    return facts


# ---------------------------------------------------------------- imports and sizes

def import_times(engines, repeats, unavailable, smoke):
    env = worker_env(1, smoke)
    code = ("import time; t = time.perf_counter(); import {}; "
            "print(time.perf_counter() - t)")
    times = {}
    for engine in engines:
        if engine in unavailable:
            continue
        module = IMPORTS[engine]
        if engine == "torch.compile" and "torch" in times:
            times[engine] = times["torch"]
            continue
        best = None
        for _ in range(repeats):
            proc = subprocess.run([sys.executable, "-c", code.format(module)], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  universal_newlines=True)
            if proc.returncode != 0:
                best = None
                break
            value = float(proc.stdout.strip().splitlines()[-1])
            best = value if best is None else min(best, value)
        times[engine] = best
    return times


def installed_sizes(engines):
    """MB on disk of each distribution's top-level entries in site-packages
    (package directories, bundled .libs folders and lone modules such as the
    tarvok_core extension); dependencies are not counted."""
    try:
        from importlib import metadata
    except ImportError:
        return {}
    sizes = {}
    for engine in engines:
        total = 0
        found = False
        for dist_name in DISTRIBUTIONS[engine]:
            try:
                dist = metadata.distribution(dist_name)
            except metadata.PackageNotFoundError:
                continue
            found = True
            tops = set()
            for entry in dist.files or []:
                first = entry.parts[0]
                if first.endswith(".dist-info") or first == ".." or first == "__pycache__":
                    continue
                tops.add(first)
            for top in tops:
                path = str(dist.locate_file(top))
                if os.path.isdir(path):
                    for folder, _, files in os.walk(path):
                        total += sum(os.path.getsize(os.path.join(folder, f)) for f in files
                                     if os.path.isfile(os.path.join(folder, f)))
                elif os.path.isfile(path):
                    total += os.path.getsize(path)
        sizes[engine] = total / 2 ** 20 if found else None
    return sizes


# ---------------------------------------------------------------- whole job (W5)

def parse_whole_job(lines):
    """Reads sklearn_fit.py's table: per engine the median fit time and the mean
    and spread of the held-out accuracy."""
    import re
    row = re.compile(r"^(tarvok|scikit-learn)\s+([0-9.]+)\s+([0-9.]+)\s+([0-9.]+)\s*±\s*([0-9.]+)")
    parsed = {}
    for line in lines:
        match = row.match(line.strip())
        if match:
            parsed[match.group(1)] = {"fit_s": float(match.group(2)),
                                      "ms_per_epoch": float(match.group(3)),
                                      "accuracy": float(match.group(4)),
                                      "accuracy_std": float(match.group(5))}
    return parsed


def whole_job(thread_counts, smoke, scratch):
    script = os.path.join(HERE, "sklearn_fit.py")
    if not os.path.exists(script):
        return {"status": "skipped", "reason": "benchmarks/sklearn_fit.py not present"}
    if smoke:
        return {"status": "skipped", "reason": "not run in smoke mode"}
    results = {}
    for threads in thread_counts:
        started = time.perf_counter()
        try:
            proc = subprocess.run([sys.executable, script, "--threads", str(threads)],
                                  env=worker_env(threads, smoke), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, universal_newlines=True,
                                  timeout=WORKER_TIMEOUT, preexec_fn=pinned(threads), cwd=ROOT)
        except subprocess.TimeoutExpired:
            results[str(threads)] = {"status": "failed", "error": "timed out"}
            continue
        lines = proc.stdout.strip().splitlines()
        entry = {"status": "ok" if proc.returncode == 0 else "failed",
                 "exit_code": proc.returncode, "seconds": time.perf_counter() - started,
                 "output": lines[-40:], "fits": parse_whole_job(lines)}
        if proc.returncode != 0:
            entry["error"] = " | ".join(proc.stderr.strip().splitlines()[-6:])
        results[str(threads)] = entry
    return {"status": "ok", "by_threads": results}


def whole_job_ratio(w5, threads):
    """scikit-learn's fit time over tarvok's, or None when either is missing or
    tarvok's held-out accuracy is more than a spread (or half a point) below."""
    fits = ((w5.get("by_threads") or {}).get(str(threads)) or {}).get("fits") or {}
    tv, sk = fits.get("tarvok"), fits.get("scikit-learn")
    if not tv or not sk or tv["fit_s"] <= 0:
        return None, None
    slack = max(tv["accuracy_std"], sk["accuracy_std"], 0.005)
    return sk["fit_s"] / tv["fit_s"], tv["accuracy"] >= sk["accuracy"] - slack


# ---------------------------------------------------------------- goals

def goals(training, inference, ceilings, w5):
    found = []

    def add(goal, threads, value, target, kind, unit=""):
        if value is None:
            found.append({"goal": goal, "threads": threads, "measured": None, "target": target,
                          "kind": kind, "met": None, "unit": unit})
            return
        if kind == ">=":
            met = value >= target
        else:
            met = value < target if kind == "<" else value <= target
        # How far off: the factor by which the measured value must still improve.
        if kind == ">=":
            factor = target / value if value > 0 else None
        else:
            factor = value / target if target > 0 else None
        found.append({"goal": goal, "threads": threads, "measured": value, "target": target,
                      "kind": kind, "met": met, "factor_to_go": None if met else factor,
                      "unit": unit})

    def ratio(table, name, engine):
        entry = table.get(name, {}).get(engine, {})
        return (entry.get("ratio") or {}).get("median")

    for threads in sorted(training, key=int):
        train, infer = training[threads], inference[threads]
        ceiling = ceilings[int(threads)]["ceiling"]
        add("W1 b32 ≥ 10× torch eager", threads, ratio(train, "W1 b32", "torch"), 10, ">=", "×")
        add("W1 b32 ≥ 3× JAX jit", threads, ratio(train, "W1 b32", "jax"), 3, ">=", "×")
        tv = train.get("W1 b32", {}).get("tarvok", {})
        arith = workloads.training_flop("small", 32) / (ceiling * 1e9) if ceiling else None
        add("W1 b32 step ≤ 2× its arithmetic time at the GEMM ceiling", threads,
            tv["sec_per_step"] / arith if tv.get("status") == "ok" and arith else None,
            2, "<=", "× arithmetic time")
        add("W2 ≥ 4× torch eager", threads, ratio(train, "W2 b128", "torch"), 4, ">=", "×")
        add("W3 ≥ 1.2× torch eager", threads, ratio(train, "W3 b256", "torch"), 1.2, ">=", "×")
        w3 = train.get("W3 b256", {}).get("tarvok", {})
        add("W3 ≥ 80% of the GEMM ceiling", threads, w3.get("frac_ceiling"), 0.8, ">=",
            "of ceiling")
        add("W3 ≥ 80% of Eigen's own GEMM rate (for reference)", threads, w3.get("frac_eigen"),
            0.8, ">=", "of ceiling")
        p50 = infer.get("W4 W1-model b1", {}).get("tarvok", {}).get("p50_us")
        add("W4 b1 p50 < 3 µs (W1 model)", threads, p50, 3.0, "<", "µs")
        for model in ("W1", "W3"):
            name = "W4 {}-model b1".format(model)
            add("W4 b1 ≥ 4× torch eager ({} model)".format(model), threads,
                ratio(infer, name, "torch"), 4, ">=", "×")
            add("W4 b1 ≥ 2× NumPy forward ({} model)".format(model), threads,
                ratio(infer, name, "numpy"), 2, ">=", "×")
        speedup, same_accuracy = whole_job_ratio(w5, threads)
        add("W5 ≥ 20× scikit-learn fit at equal accuracy", threads, speedup, 20, ">=", "×")
        if same_accuracy is False:
            found[-1]["met"] = False
            found[-1]["note"] = "tarvok's accuracy is lower"
    return found


# ---------------------------------------------------------------- report

def fmt(value, digits=3):
    if value is None:
        return "–"
    if value == 0:
        return "0"
    magnitude = abs(value)
    if magnitude >= 1000:
        return "{:,.0f}".format(value)
    if magnitude >= 100:
        return "{:.0f}".format(value)
    if magnitude >= 10:
        return "{:.1f}".format(value)
    if magnitude >= 1:
        return "{:.2f}".format(value)
    return "{:.{}g}".format(value, digits)


def fmt_ratio(stats):
    if not stats:
        return "–"
    return "{}× [{}–{}]".format(fmt(stats["median"]), fmt(stats["min"]), fmt(stats["max"]))


def pct(value):
    return "–" if value is None else "{:.1f}%".format(100.0 * value)


def thread_label(threads):
    return "{} thread{}".format(threads, "" if int(threads) == 1 else "s")


def threads_used_text(report):
    if not report:
        return "–"
    rep = report.get("report") or {}
    parts = []
    for key in ("torch.get_num_threads", "intra_op_num_threads"):
        if key in rep:
            parts.append("{}={}".format(key, rep[key]))
    for key in ("openmp", "blas"):
        for pool in rep.get(key, []) or []:
            parts.append("{} {}".format(pool.get("library"), pool.get("num_threads")))
    for pool in rep.get("pools", []) or []:
        parts.append("{} {}".format(pool.get("api"), pool.get("num_threads")))
    if "XLA_FLAGS" in rep:
        parts.append("XLA_FLAGS='{}'".format(rep["XLA_FLAGS"]))
    parts.append("cpus {}".format(",".join(str(c) for c in report.get("cpus") or [])))
    parts.append("{} OS threads".format(report.get("os_threads")))
    return "; ".join(parts)


def render(results):
    lines = []
    add = lines.append
    machine, config = results["machine"], results["config"]
    add("# tarvok benchmark results")
    add("")
    add("Produced by `{}` ({} mode, {} round{}, {}). Regenerate with "
        "`bash benchmarks/run.sh`; `--quick` for a shorter run.".format(
            config["command"], config["mode"], config["rounds"],
            "" if config["rounds"] == 1 else "s", machine["date"]))
    add("")
    add("## Machine")
    add("")
    add("- CPU: {} — {} logical CPUs ({} usable), {} memory".format(
        machine["cpu"], machine["logical_cpus"], machine["usable_cpus"], machine["memory"]))
    add("- OS: {}; Python {}; {}; Eigen {}".format(
        machine["os"], machine["python"], " ".join(machine["compiler"]) or "no g++",
        machine["eigen"]))
    add("- tarvok at commit {}{}".format(machine["tarvok_commit"] or "?",
                                        " with modified engine sources"
                                        if machine["tarvok_sources_modified"] else ""))
    add("- Load average (1 min) before / after: {} / {} — the machine is shared, so "
        "absolute numbers carry noise; ratios are taken within a round.".format(
            fmt(config["load_before"]), fmt(config["load_after"])))
    versions = []
    for engine, fact in results["engines"].items():
        info = fact.get("version") or {}
        if info.get("version"):
            versions.append("{} {}".format(engine, info["version"]))
    if versions:
        add("- Versions: " + ", ".join(versions))
    add("")
    add("## Goals")
    add("")
    add("| goal | threads | measured | target | met | still to gain |")
    add("|---|---|---|---|---|---|")
    for goal in results["goals"]:
        unit = goal.get("unit", "")
        measured = goal["measured"]
        if measured is not None and unit == "of ceiling":
            shown, target = pct(measured), pct(goal["target"])
        else:
            shown = "–" if measured is None else "{} {}".format(fmt(measured), unit).strip()
            target = "{} {} {}".format(goal.get("kind", ""), fmt(goal["target"]), unit).strip()
        met = "n/a" if goal["met"] is None else ("yes" if goal["met"] else "no")
        if goal.get("note"):
            met += " ({})".format(goal["note"])
        to_go = "–" if not goal.get("factor_to_go") else "{}×".format(fmt(goal["factor_to_go"]))
        add("| {} | {} | {} | {} | {} | {} |".format(goal["goal"], goal["threads"], shown,
                                                      target, met, to_go))
    add("")
    check = results["agreement"]
    add("## GEMM ceiling (512³ float32, GFLOP/s, best of {})".format(
        config.get("ceiling_repeats", 30)))
    add("")
    add("| threads | NumPy BLAS | Eigen (g++ -O3 -march=native) | tarvok DenseLayer 512→512 "
        "on 512 rows | ceiling used |")
    add("|---|---|---|---|---|")
    for threads, entry in sorted(results["ceiling"].items(), key=lambda kv: int(kv[0])):
        add("| {} | {} | {} | {} | {} |".format(
            threads, fmt(entry.get("numpy")),
            fmt(entry.get("eigen")) if entry.get("eigen") else "not measured ({})".format(
                entry.get("eigen_note", "skipped")),
            fmt(entry.get("tarvok")), fmt(entry.get("ceiling"))))
    add("")
    for threads in sorted(results["training"], key=int):
        add("## Training, {}".format(thread_label(threads)))
        add("")
        add("| workload | engine | steps/s | vs tarvok (peer time / tarvok time) | GFLOP/s "
            "| of ceiling | of Eigen GEMM | CPU/wall | steps |")
        add("|---|---|---|---|---|---|---|---|---|")
        for name, row in results["training"][threads].items():
            for engine, entry in row.items():
                if entry.get("status") != "ok":
                    add("| {} | {} | failed: {} | | | | | | |".format(
                        name, engine, (entry.get("error") or "")[:120].replace("|", "/")))
                    continue
                add("| {} | {} | {} | {} | {} | {} | {} | {} | {} |".format(
                    name, engine, fmt(entry["steps_per_s"]),
                    "(reference)" if engine == "tarvok" else fmt_ratio(entry["ratio"]),
                    fmt(entry["gflops"]), pct(entry["frac_ceiling"]), pct(entry["frac_eigen"]),
                    fmt(entry["cpu_ratio"]), entry["steps"]))
        add("")
        add("## Inference, {}".format(thread_label(threads)))
        add("")
        add("| workload | engine | p50 µs | p99 µs | vs tarvok (p50) | GFLOP/s | of ceiling "
            "| of Eigen GEMM |")
        add("|---|---|---|---|---|---|---|---|")
        for name, row in results["inference"][threads].items():
            for engine, entry in row.items():
                if entry.get("status") != "ok":
                    add("| {} | {} | failed: {} | | | | | |".format(
                        name, engine, (entry.get("error") or "")[:120].replace("|", "/")))
                    continue
                add("| {} | {} | {} | {} | {} | {} | {} | {} |".format(
                    name, engine, fmt(entry["p50_us"]), fmt(entry["p99_us"]),
                    "(reference)" if engine == "tarvok" else fmt_ratio(entry["ratio"]),
                    fmt(entry["gflops"]), pct(entry["frac_ceiling"]), pct(entry["frac_eigen"])))
        add("")
    add("## Agreement with tarvok ({})".format(thread_label(check["threads"])))
    add("")
    add("First {} training losses from the shared initial weights; the largest relative "
        "difference from tarvok's over those steps.".format(workloads.LOSS_CHECK_STEPS))
    add("")
    add("| workload | engine | losses | max rel. diff |")
    add("|---|---|---|---|")
    for name, row in check["losses"].items():
        for engine, entry in row.items():
            add("| {} | {} | {} | {} |".format(
                name, engine, ", ".join("{:.5f}".format(v) for v in entry["losses"]),
                "(reference)" if engine == "tarvok" else "{:.2e}".format(entry["max_rel_diff"])
                if "max_rel_diff" in entry else "–"))
    add("")
    add("Predictions on 8 rows: largest absolute difference from tarvok's logits "
        "(probabilities for scikit-learn).")
    add("")
    add("| workload | engine | max abs. diff |")
    add("|---|---|---|")
    for name, row in check["outputs"].items():
        for engine, entry in row.items():
            add("| {} | {} | {:.2e} |".format(name, engine, entry["max_abs_diff"]))
    add("")
    add("## Engines")
    add("")
    add("| engine | status | peak RSS MB (1 / 2 threads) | cold import s (best of {}) "
        "| installed MB | threads in use |".format(config["import_repeats"]))
    add("|---|---|---|---|---|---|")
    for engine, fact in results["engines"].items():
        rss = " / ".join(fmt(fact["threads"].get(str(t), {}).get("peak_rss_mb"))
                         for t in config["threads"])
        used = " <br> ".join("{}: {}".format(t, threads_used_text(fact["threads"].get(str(t))))
                             for t in config["threads"] if str(t) in fact["threads"])
        status = fact["status"] if fact["status"] == "ok" else "skipped: {}".format(
            (fact.get("reason") or "")[:100].replace("|", "/"))
        add("| {} | {} | {} | {} | {} | {} |".format(
            engine, status, rss, fmt(fact.get("import_s")), fmt(fact.get("installed_mb")),
            used or "–"))
    add("")
    add("Installed size: the distribution's own directories in site-packages (for tarvok, "
        "tarvok_core's .so and tarvok/), without dependencies. Import times are measured in "
        "a fresh interpreter each time, with the files already in the page cache.")
    add("")
    add("## W5: whole job (fitting the digits classifier)")
    add("")
    w5 = results["w5"]
    if w5.get("status") != "ok":
        add("Skipped: {}.".format(w5.get("reason")))
    else:
        add("`benchmarks/sklearn_fit.py --threads N`, run pinned to N CPUs (its own network "
            "and settings, printed below; the goal compares the median fit times when "
            "tarvok's held-out accuracy is within a spread of scikit-learn's):")
        add("")
        for threads, entry in sorted(w5["by_threads"].items()):
            add("{} ({}, {:.1f} s):".format(thread_label(threads), entry.get("status"),
                                            entry.get("seconds", 0.0)))
            add("")
            add("```")
            lines.extend(entry.get("output") or [entry.get("error", "")])
            add("```")
            add("")
    add("## How it was measured")
    add("")
    add("- Data: scikit-learn's digits (1,797 × 64, scaled to [0, 1], float32), rows in one "
        "fixed shuffled order; 784-wide inputs are the images blown up to 28×28 with np.kron. "
        "Batches are consecutive rows, the partial last batch dropped, the same order every "
        "epoch in every engine.")
    add("- Every engine starts from tarvok's initial weights and trains with Adam "
        "(lr 1e-3, β 0.9/0.999, ε 1e-8) on softmax cross-entropy averaged over the batch.")
    add("- Training: a warm-up first (tracing or compilation happens here: tarvok traces "
        "and replays the rest of the first epoch, the peers run up to one epoch, at most "
        "{} steps), then a fixed number of whole epochs is timed; steps/s is steps over "
        "wall time.".format(workloads.WARMUP_STEPS))
    add("- Engines: tarvok: trace_batch "
        "then fast_loop per epoch; torch: eager step (zero_grad, forward, cross_entropy, "
        "backward, Adam); torch.compile: the same with the forward+loss and the Adam step "
        "compiled (inductor); JAX: one jit-compiled step with Adam written out, buffers "
        "donated; NumPy: hand-written forward, backward and Adam; scikit-learn: "
        "MLPClassifier.partial_fit once per batch (alpha 0, shuffle off).")
    add("- Inference: batch 1 is timed call by call (p50 and p99); batch 1,797 per call. "
        "ONNX Runtime runs a Gemm/Relu graph written with onnx.helper; scikit-learn's "
        "predict_proba includes its softmax.")
    add("- Each engine runs in its own process per round; the engine order rotates every "
        "round. Ratio = peer time / tarvok time in the same round (above 1: tarvok faster), "
        "shown as median [min–max] over the rounds.")
    add("- Threads: OMP/OPENBLAS/MKL_NUM_THREADS, XLA_FLAGS, torch.set_num_threads, "
        "threadpoolctl and ONNX Runtime's intra-op setting all get the same count, and the "
        "process is pinned to that many CPUs (JAX ignores its flags otherwise). CPU/wall is "
        "the process's CPU time over wall time in the timed part: the threads really busy.")
    add("- GFLOP/s counts 6·batch·Σ fan_in·fan_out per training step and 2·batch·Σ per "
        "inference call. 'Of ceiling' divides by the faster of NumPy's BLAS and Eigen on a "
        "512³ float32 product at the same thread count; 'of Eigen GEMM' by Eigen's alone, "
        "the product tarvok is built on (the DenseLayer forward stands in when the Eigen "
        "program was not compiled).")
    add("")
    notes = results.get("notes") or []
    if notes:
        add("")
        add("## Notes")
        add("")
        for note in notes:
            add("- " + note)
    add("")
    return "\n".join(lines)


def collect_notes(results, unavailable):
    notes = []
    for engine, reason in unavailable.items():
        notes.append("{} was skipped: {}".format(engine, reason))
    for threads, table in results["training"].items():
        for name, row in table.items():
            for engine, entry in row.items():
                if entry.get("status") != "ok":
                    notes.append("{} failed on {} at {}: {}".format(
                        engine, name, thread_label(threads), entry.get("error")))
    load = max(results["config"]["load_before"], results["config"]["load_after"])
    if load > 0.5:
        notes.append("Other work was running (1-minute load average up to {:.1f} on {} CPUs): "
                     "absolute numbers are depressed and noisy, most of all at 2 threads, where "
                     "a pool thread that loses its CPU stalls the others; the min–max spread "
                     "of the ratios shows how much.".format(
                         load, results["machine"]["logical_cpus"]))
    train = results["training"]
    if "1" in train and "2" in train:
        for name, row in train["2"].items():
            for engine, entry in row.items():
                single = train["1"].get(name, {}).get(engine, {})
                if entry.get("status") == "ok" and single.get("status") == "ok" \
                        and entry["steps_per_s"] < 0.7 * single["steps_per_s"]:
                    notes.append("{} is slower at 2 threads than at 1 on {}: {} vs {} steps/s "
                                 "(CPU/wall {}).".format(
                                     engine, name, fmt(entry["steps_per_s"]),
                                     fmt(single["steps_per_s"]), fmt(entry["cpu_ratio"])))
    for name, row in results["agreement"]["losses"].items():
        for engine, entry in row.items():
            if entry.get("max_rel_diff", 0) > 1e-3:
                notes.append("{} losses differ from tarvok's on {} by up to {:.1e} "
                             "(relative)".format(engine, name, entry["max_rel_diff"]))
    return notes


# ---------------------------------------------------------------- main

def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--quick", action="store_true", help="3 rounds, fewer steps")
    mode.add_argument("--smoke", action="store_true",
                      help="tarvok and NumPy only, tiny step counts, one round")
    parser.add_argument("--out", help="directory for RESULTS.md and results.json "
                        "(default: benchmarks/, or a new temporary directory with --smoke)")
    parser.add_argument("--threads", default="1,2", help="comma-separated thread counts")
    parser.add_argument("--engines", help="comma-separated subset of: " + ", ".join(ENGINES))
    parser.add_argument("--rounds", type=int, help="override the number of rounds")
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    mode = "smoke" if args.smoke else "quick" if args.quick else "full"
    settings = workloads.MODES[mode]
    rounds = args.rounds or settings["rounds"]
    thread_counts = [int(t) for t in args.threads.split(",") if t.strip()]
    engines = list(ENGINES)
    if args.smoke:
        engines = list(SMOKE_ENGINES)
    if args.engines:
        wanted = [e.strip() for e in args.engines.split(",") if e.strip()]
        unknown = [e for e in wanted if e not in ENGINES]
        if unknown:
            raise SystemExit("unknown engine(s): " + ", ".join(unknown))
        engines = ["tarvok"] + [e for e in wanted if e != "tarvok"]
    out_dir = args.out or (tempfile.mkdtemp(prefix="tarvok-bench-") if args.smoke else HERE)
    os.makedirs(out_dir, exist_ok=True)
    mode_plan = workloads.plan(mode)
    started = time.perf_counter()
    load_before = os.getloadavg()[0]

    scratch = tempfile.mkdtemp(prefix="tarvok-bench-work-")
    try:
        log("Preparing data and tarvok's initial weights ...")
        data_path = os.path.join(scratch, "data.npz")
        prepared = subprocess.run([sys.executable, WORKER, "--prepare", data_path],
                                  env=worker_env(1, args.smoke))
        if prepared.returncode != 0:
            raise SystemExit("could not prepare the data with tarvok (see the error above)")

        eigen_binary, eigen_note = (None, "not compiled in smoke mode") if args.smoke \
            else compile_eigen_gemm(scratch)
        log("Measuring the GEMM ceiling ...")
        before = {t: measure_ceiling(t, scratch, args.smoke, eigen_binary)
                  for t in thread_counts}

        log("Running {} round{} over {} ...".format(rounds, "" if rounds == 1 else "s",
                                                    ", ".join(engines)))
        runs, unavailable = run_rounds(engines, thread_counts, rounds, mode_plan, scratch,
                                       data_path, args.smoke)

        log("Measuring the GEMM ceiling again, import times and sizes ...")
        ceilings = {}
        for t in thread_counts:
            entry = before[t] if args.smoke else combine_ceilings(
                before[t], measure_ceiling(t, scratch, args.smoke, eigen_binary))
            if eigen_note:
                entry["eigen_note"] = eigen_note
            best = [v for k, v in entry.items() if k in ("numpy", "eigen") and v]
            if not entry.get("eigen") and entry.get("tarvok"):
                # Without the compiled program a DenseLayer forward stands in for Eigen.
                best.append(entry["tarvok"])
            entry["ceiling"] = max(best) if best else None
            ceilings[t] = entry
        imports = import_times(engines, settings["import_repeats"], unavailable, args.smoke)
        sizes = installed_sizes(engines)
        w5 = whole_job(thread_counts, args.smoke, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    training = summarize_training(runs, engines, ceilings)
    inference = summarize_inference(runs, engines, ceilings)
    results = {
        "machine": machine_description(),
        "config": {
            "mode": mode, "rounds": rounds, "threads": thread_counts, "engines": engines,
            "command": "bash benchmarks/run.sh" + ("" if mode == "full" else " --" + mode),
            "steps": mode_plan, "seed": workloads.SEED, "learning_rate": workloads.LEARNING_RATE,
            "import_repeats": settings["import_repeats"],
            "ceiling_repeats": ceiling_repeats(args.smoke),
            "load_before": load_before, "load_after": os.getloadavg()[0],
            "seconds": time.perf_counter() - started,
        },
        "workloads": {
            "training": {name: {"layers": workloads.ARCHITECTURES[a], "batch": b,
                                "flop_per_step": workloads.training_flop(a, b)}
                         for name, (a, b, _) in workloads.TRAINING.items()},
            "inference": {name: {"layers": workloads.ARCHITECTURES[a], "batch": b,
                                 "flop_per_call": workloads.inference_flop(a, b)}
                          for name, (a, b, _) in workloads.INFERENCE.items()},
        },
        "ceiling": {str(t): v for t, v in ceilings.items()},
        "training": training,
        "inference": inference,
        "agreement": agreement(runs, engines),
        "engines": engine_facts(runs, engines, unavailable, imports, sizes),
        "w5": w5,
    }
    results["goals"] = goals(training, inference, ceilings, w5)
    results["notes"] = collect_notes(results, unavailable)

    json_path = os.path.join(out_dir, "results.json")
    md_path = os.path.join(out_dir, "RESULTS.md")
    with open(json_path, "w") as handle:
        json.dump(results, handle, indent=1, sort_keys=False)
        handle.write("\n")
    with open(md_path, "w") as handle:
        handle.write(render(results))
    log("Wrote {} and {} in {:.0f} s".format(md_path, json_path, results["config"]["seconds"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
