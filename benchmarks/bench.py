"""Side-by-side benchmark of tarvok against its peers; run through benchmarks/run.sh.

    python benchmarks/bench.py [--quick | --smoke] [--out DIR] [--threads 1,2]
                               [--engines tarvok,numpy,...] [--rounds N]
                               [--workloads W3,W6,...]

Every engine trains the same networks from the same initial weights (tarvok's,
exported once) on the same batches in the same order, with Adam (lr 1e-3) and
softmax cross-entropy averaged over the batch (the tabular T1 and T2: AdamW and
a cosine schedule). Each engine runs in a process of
its own; rounds alternate between the engines, and every ratio is taken within
one round (peer time / tarvok time, so above 1 means tarvok is faster) before the
median, minimum and maximum over the rounds are reported.

--smoke runs only tarvok and NumPy for a handful of steps in one round and
writes to a temporary directory unless --out is given; it needs neither
PyTorch, JAX nor ONNX Runtime, nor a compiler.

This file only sequences a run; collect.py gathers the measurements,
summarize.py reduces them and render.py writes RESULTS.md and results.json.
"""

import argparse
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import collect  # noqa: E402
import render  # noqa: E402
import summarize  # noqa: E402
import workloads  # noqa: E402
from collect import log  # noqa: E402
from engines import ENGINES  # noqa: E402  (a dict of names only; imports no engine)

SMOKE_ENGINES = ["tarvok", "numpy"]


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--quick", action="store_true", help="3 rounds, fewer steps")
    mode.add_argument(
        "--smoke", action="store_true", help="tarvok and NumPy only, tiny step counts, one round"
    )
    parser.add_argument(
        "--out",
        help="directory for RESULTS.md and results.json "
        "(default: benchmarks/, or a new temporary directory with --smoke)",
    )
    parser.add_argument("--threads", default="1,2", help="comma-separated thread counts")
    parser.add_argument("--engines", help="comma-separated subset of: " + ", ".join(ENGINES))
    parser.add_argument("--rounds", type=int, help="override the number of rounds")
    parser.add_argument(
        "--workloads",
        help="comma-separated subset of W1 ... W7, T1, T2 (or of the full names, e.g. "
        "'W1 b32'); the goals of the others show as n/a",
    )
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
    whole_job = True
    if args.workloads:
        wanted = [w.strip() for w in args.workloads.split(",") if w.strip()]
        try:
            mode_plan = workloads.select(mode_plan, wanted)
        except ValueError as exc:
            raise SystemExit(str(exc)) from None
        whole_job = "W5" in wanted
    started = time.perf_counter()
    load_before = os.getloadavg()[0]

    scratch = tempfile.mkdtemp(prefix="tarvok-bench-work-")
    try:
        log("Preparing data and tarvok's initial weights ...")
        data_path = os.path.join(scratch, "data.npz")
        prepared = subprocess.run(
            [sys.executable, collect.WORKER, "--prepare", data_path],
            env=collect.worker_env(1, args.smoke),
        )
        if prepared.returncode != 0:
            raise SystemExit("could not prepare the data with tarvok (see the error above)")

        eigen_binary, eigen_note = (
            (None, "not compiled in smoke mode")
            if args.smoke
            else collect.compile_eigen_gemm(scratch)
        )
        log("Measuring the GEMM ceiling ...")
        before = {
            t: collect.measure_ceiling(t, scratch, args.smoke, eigen_binary) for t in thread_counts
        }

        log(
            "Running {} round{} over {} ...".format(
                rounds, "" if rounds == 1 else "s", ", ".join(engines)
            )
        )
        runs, unavailable = collect.run_rounds(
            engines, thread_counts, rounds, mode_plan, scratch, data_path, args.smoke
        )

        log("Measuring the GEMM ceiling again, import times and sizes ...")
        ceilings = {}
        for t in thread_counts:
            # A smoke run measures once: it only needs a number, not the best one.
            after = (
                None
                if args.smoke
                else collect.measure_ceiling(t, scratch, args.smoke, eigen_binary)
            )
            ceilings[t] = collect.settle_ceiling(before[t], after, eigen_note)
        imports = collect.import_times(engines, settings["import_repeats"], unavailable, args.smoke)
        sizes = collect.installed_sizes(engines)
        w5 = (
            collect.whole_job(thread_counts, args.smoke, scratch)
            if whole_job
            else {"status": "skipped", "reason": "not among the workloads asked for"}
        )
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    training = summarize.summarize_training(runs, engines, ceilings)
    inference = summarize.summarize_inference(runs, engines, ceilings)
    results = {
        "machine": collect.machine_description(),
        "config": {
            "mode": mode,
            "rounds": rounds,
            "threads": thread_counts,
            "engines": engines,
            "command": "bash benchmarks/run.sh"
            + ("" if mode == "full" else " --" + mode)
            + (" --workloads " + shlex.quote(args.workloads) if args.workloads else ""),
            "steps": mode_plan,
            "workloads": args.workloads,
            "seed": workloads.SEED,
            "learning_rate": workloads.LEARNING_RATE,
            "import_repeats": settings["import_repeats"],
            "ceiling_repeats": collect.ceiling_repeats(args.smoke),
            "load_before": load_before,
            "load_after": os.getloadavg()[0],
            "seconds": time.perf_counter() - started,
        },
        "workloads": {
            "training": {
                name: {
                    "layers": workloads.ARCHITECTURES.get(a) or workloads.dense_layers(a),
                    "kind": workloads.kind(a),
                    "label": workloads.describe(a),
                    "batch": b,
                    "flop_per_step": workloads.training_flop(a, b),
                    "only_engines": list(workloads.ONLY_ENGINES.get(name, ())) or None,
                }
                for name, (a, b, _) in workloads.TRAINING.items()
            },
            "inference": {
                name: {
                    "layers": workloads.ARCHITECTURES[a],
                    "batch": b,
                    "flop_per_call": workloads.inference_flop(a, b),
                }
                for name, (a, b, _) in workloads.INFERENCE.items()
            },
        },
        "ceiling": {str(t): v for t, v in ceilings.items()},
        "training": training,
        "inference": inference,
        "agreement": summarize.agreement(runs, engines),
        "engines": summarize.engine_facts(runs, engines, unavailable, imports, sizes),
        "w5": w5,
    }
    results["goals"] = summarize.goals(
        training, inference, ceilings, w5, results["machine"].get("copy_gb_s")
    )
    results["notes"] = render.collect_notes(results, unavailable)

    md_path, json_path = render.write_reports(results, out_dir)
    log("Wrote {} and {} in {:.0f} s".format(md_path, json_path, results["config"]["seconds"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
