"""Gathers the benchmark's raw measurements: runs worker.py once per engine and
round, measures the GEMM ceiling, times cold imports, sizes the installed
distributions, runs the whole digits fit and describes the machine. Everything
here starts processes or reads the system; nothing is summarised or formatted.
"""

import datetime
import json
import os
import platform
import shutil
import subprocess
import sys
import time

import workloads

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
WORKER = os.path.join(HERE, "worker.py")
THREAD_VARS = (
    "OMP_NUM_THREADS",
    "OPENBLAS_NUM_THREADS",
    "MKL_NUM_THREADS",
    "VECLIB_MAXIMUM_THREADS",
    "NUMEXPR_NUM_THREADS",
)
# What a fresh interpreter imports to use each engine, and the installed
# distributions whose directories make up its size on disk.
IMPORTS = {
    "tarvok": "tarvok",
    "tarvok.graph": "tarvok",
    "tarvok.mlp": "tarvok.mlp",
    "numpy": "numpy",
    "torch": "torch",
    "torch.compile": "torch",
    "jax": "jax",
    "sklearn": "sklearn.neural_network",
    "onnxruntime": "onnxruntime",
}
DISTRIBUTIONS = {
    "tarvok": ["tarvok"],
    "tarvok.graph": ["tarvok"],
    "tarvok.mlp": ["tarvok"],
    "numpy": ["numpy"],
    "torch": ["torch"],
    "torch.compile": ["torch"],
    "jax": ["jax", "jaxlib"],
    "sklearn": ["scikit-learn"],
    "onnxruntime": ["onnxruntime"],
}
WORKER_TIMEOUT = 3600


def log(message):
    print(message, flush=True)


# ---------------------------------------------------------------- environment


def worker_env(threads, smoke):
    env = dict(os.environ)
    for var in THREAD_VARS:
        env[var] = str(threads)
    env["XLA_FLAGS"] = "--xla_cpu_multi_thread_eigen={} intra_op_parallelism_threads={}".format(
        "false" if threads == 1 else "true", threads
    )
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
        proc = subprocess.run(
            cmd,
            env=env,
            capture_output=True,
            text=True,
            timeout=timeout,
            preexec_fn=preexec,
        )
    except subprocess.TimeoutExpired:
        return {"status": "failed", "error": f"timed out after {timeout} s"}
    if proc.returncode != 0 or not os.path.exists(out_path):
        tail = (proc.stderr or proc.stdout or "").strip().splitlines()[-6:]
        return {
            "status": "failed",
            "error": "exit code {}: {}".format(proc.returncode, " | ".join(tail)),
        }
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
        return subprocess.run(
            cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=30
        ).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return ""


def eigen_version():
    macros = "/usr/include/eigen3/Eigen/src/Core/util/Macros.h"
    parts = {}
    try:
        with open(macros) as handle:
            for line in handle:
                for key in ("WORLD", "MAJOR", "MINOR"):
                    token = f"#define EIGEN_{key}_VERSION"
                    if line.startswith(token):
                        parts[key] = line.split()[-1]
    except OSError:
        return None
    return "{WORLD}.{MAJOR}.{MINOR}".format(**parts) if len(parts) == 3 else None


def copy_bandwidth(repeats=5, megabytes=256):
    """GB/s that one thread moves copying a large array (read and write counted):
    the memory bandwidth a bandwidth-bound call can hope for."""
    import numpy as np

    src = np.ones(megabytes * 2**18, np.float32)
    dst = np.empty_like(src)
    best = float("inf")
    for _ in range(repeats):
        started = time.perf_counter()
        np.copyto(dst, src)
        best = min(best, time.perf_counter() - started)
    return 2 * src.nbytes / best / 1e9


def machine_description():
    mem = read_first("/proc/meminfo", "MemTotal")
    dirty = command_line(
        [
            "git",
            "-C",
            ROOT,
            "status",
            "--porcelain",
            "--",
            "src",
            "CMakeLists.txt",
            "pyproject.toml",
            "tarvok",
        ]
    )
    return {
        "cpu": read_first("/proc/cpuinfo", "model name") or platform.processor(),
        "logical_cpus": os.cpu_count(),
        "usable_cpus": len(os.sched_getaffinity(0)),
        "memory": mem,
        "os": platform.platform(),
        "python": platform.python_version(),
        "compiler": command_line(["g++", "--version"]).splitlines()[0:1],
        "eigen": eigen_version(),
        "copy_gb_s": copy_bandwidth(),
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
    cmd = [
        compiler,
        "-O3",
        "-march=native",
        "-fopenmp",
        "-DNDEBUG",
        "-I/usr/include/eigen3",
        source,
        "-o",
        binary,
    ]
    proc = subprocess.run(cmd, capture_output=True, text=True)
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
        result = run_json(
            [
                sys.executable,
                WORKER,
                "--gemm",
                which,
                "--threads",
                str(threads),
                "--repeats",
                repeats,
                "--out",
                out,
            ],
            env,
            out,
        )
        entry[which] = result.get("gflops") if result.get("status") == "ok" else None
    entry["eigen"] = None
    if eigen_binary:
        try:
            proc = subprocess.run(
                [eigen_binary, "512", str(ceiling_repeats(smoke))],
                env=env,
                stdout=subprocess.PIPE,
                text=True,
                timeout=300,
                preexec_fn=pinned(threads),
            )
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


def settle_ceiling(before, after, eigen_note):
    """The ceiling entry reported for one thread count, from the readings taken
    before the rounds and, unless None, those taken after them."""
    entry = before if after is None else combine_ceilings(before, after)
    if eigen_note:
        entry["eigen_note"] = eigen_note
    best = [v for k, v in entry.items() if k in ("numpy", "eigen") and v]
    if not entry.get("eigen") and entry.get("tarvok"):
        # Without the compiled program a DenseLayer forward stands in for Eigen.
        best.append(entry["tarvok"])
    entry["ceiling"] = max(best) if best else None
    return entry


# ---------------------------------------------------------------- rounds


def job_for(engine, mode_plan, data_path):
    training = {}
    for name, (arch, batch, _) in workloads.TRAINING.items():
        if name not in mode_plan["training"] or not workloads.runs_on(engine, name):
            continue
        epochs = mode_plan["training"][name]
        epochs = max(1, epochs // workloads.STEP_DIVISORS.get((engine, name), 1))
        training[name] = {
            "arch": arch,
            "batch": batch,
            "epochs": epochs,
            "lr": workloads.LEARNING_RATE,
        }
    inference = {}
    for name, (arch, batch, _) in workloads.INFERENCE.items():
        if name not in mode_plan["inference"]:
            continue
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
                cmd = [
                    sys.executable,
                    WORKER,
                    "--engine",
                    engine,
                    "--threads",
                    str(threads),
                    "--job",
                    jobs[engine],
                    "--out",
                    out,
                ]
                if r == 0:
                    cmd.append("--check")
                result = run_json(cmd, env, out)
                status = result.get("status")
                if status == "unavailable" or (
                    status == "failed" and r == 0 and not result.get("training")
                ):
                    unavailable[engine] = result.get("error", status)
                    log(f"  {engine}: skipped ({unavailable[engine]})")
                    continue
                result["round"] = r
                runs[threads][engine].append(result)
                log(
                    "  round {}/{} {} thread{} {:<14} {:6.1f} s".format(
                        r + 1,
                        rounds,
                        threads,
                        "" if threads == 1 else "s",
                        engine,
                        result.get("wall_seconds", 0.0),
                    )
                )
        active = [e for e in active if e not in unavailable]
        if "tarvok" in unavailable:
            raise SystemExit("tarvok itself could not run: " + unavailable["tarvok"])
    return runs, unavailable


# ---------------------------------------------------------------- imports and sizes


def import_times(engines, repeats, unavailable, smoke):
    env = worker_env(1, smoke)
    code = "import time; t = time.perf_counter(); import {}; print(time.perf_counter() - t)"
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
            proc = subprocess.run(
                [sys.executable, "-c", code.format(module)],
                env=env,
                stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL,
                text=True,
            )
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
                        total += sum(
                            os.path.getsize(os.path.join(folder, f))
                            for f in files
                            if os.path.isfile(os.path.join(folder, f))
                        )
                elif os.path.isfile(path):
                    total += os.path.getsize(path)
        sizes[engine] = total / 2**20 if found else None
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
            parsed[match.group(1)] = {
                "fit_s": float(match.group(2)),
                "ms_per_epoch": float(match.group(3)),
                "accuracy": float(match.group(4)),
                "accuracy_std": float(match.group(5)),
            }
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
            proc = subprocess.run(
                [sys.executable, script, "--threads", str(threads)],
                env=worker_env(threads, smoke),
                capture_output=True,
                text=True,
                timeout=WORKER_TIMEOUT,
                preexec_fn=pinned(threads),
                cwd=ROOT,
            )
        except subprocess.TimeoutExpired:
            results[str(threads)] = {"status": "failed", "error": "timed out"}
            continue
        lines = proc.stdout.strip().splitlines()
        entry = {
            "status": "ok" if proc.returncode == 0 else "failed",
            "exit_code": proc.returncode,
            "seconds": time.perf_counter() - started,
            "output": lines[-40:],
            "fits": parse_whole_job(lines),
        }
        if proc.returncode != 0:
            entry["error"] = " | ".join(proc.stderr.strip().splitlines()[-6:])
        results[str(threads)] = entry
    return {"status": "ok", "by_threads": results}
