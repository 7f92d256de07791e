"""Writes the reports: RESULTS.md, rendered from the summarised results alone
(so a results.json can be turned back into the same text), the notes that
explain unusual numbers, and results.json itself.
"""

import json
import os

import workloads

# ---------------------------------------------------------------- numbers


def fmt(value, digits=3):
    if value is None:
        return "–"
    if value == 0:
        return "0"
    magnitude = abs(value)
    if magnitude >= 1000:
        return f"{value:,.0f}"
    if magnitude >= 100:
        return f"{value:.0f}"
    if magnitude >= 10:
        return f"{value:.1f}"
    if magnitude >= 1:
        return f"{value:.2f}"
    return "{:.{}g}".format(value, digits)


def fmt_ratio(stats):
    if not stats:
        return "–"
    return "{}× [{}–{}]".format(fmt(stats["median"]), fmt(stats["min"]), fmt(stats["max"]))


def pct(value):
    return "–" if value is None else f"{100.0 * value:.1f}%"


def thread_label(threads):
    return "{} thread{}".format(threads, "" if int(threads) == 1 else "s")


def threads_used_text(report):
    if not report:
        return "–"
    rep = report.get("report") or {}
    parts = []
    for key in ("torch.get_num_threads", "intra_op_num_threads"):
        if key in rep:
            parts.append(f"{key}={rep[key]}")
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


# ---------------------------------------------------------------- RESULTS.md


def render(results):
    lines = []
    add = lines.append
    machine, config = results["machine"], results["config"]
    add("# tarvok benchmark results")
    add("")
    add(
        "Produced by `{}` ({} mode, {} round{}, {}). Regenerate with "
        "`bash benchmarks/run.sh`; `--quick` for a shorter run.".format(
            config["command"],
            config["mode"],
            config["rounds"],
            "" if config["rounds"] == 1 else "s",
            machine["date"],
        )
    )
    add("")
    add("## Machine")
    add("")
    add(
        "- CPU: {} — {} logical CPUs ({} usable), {} memory".format(
            machine["cpu"], machine["logical_cpus"], machine["usable_cpus"], machine["memory"]
        )
    )
    add(
        "- OS: {}; Python {}; {}; Eigen {}".format(
            machine["os"],
            machine["python"],
            " ".join(machine["compiler"]) or "no g++",
            machine["eigen"],
        )
    )
    if machine.get("copy_gb_s"):
        add(
            "- Memory bandwidth: {} GB/s (one thread copying 256 MiB with NumPy, read and "
            "write counted)".format(fmt(machine["copy_gb_s"]))
        )
    add(
        "- tarvok at commit {}{}".format(
            machine["tarvok_commit"] or "?",
            " with modified engine sources" if machine["tarvok_sources_modified"] else "",
        )
    )
    add(
        "- Load average (1 min) before / after: {} / {} — the machine is shared, so "
        "absolute numbers carry noise; ratios are taken within a round.".format(
            fmt(config["load_before"]), fmt(config["load_after"])
        )
    )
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
        # Fractions: of the GEMM ceiling, or of another workload's rate.
        if measured is not None and unit.startswith("of "):
            shown, target = pct(measured), pct(goal["target"])
        else:
            shown = "–" if measured is None else f"{fmt(measured)} {unit}".strip()
            target = "{} {} {}".format(goal.get("kind", ""), fmt(goal["target"]), unit).strip()
        met = "n/a" if goal["met"] is None else ("yes" if goal["met"] else "no")
        if goal.get("note"):
            met += " ({})".format(goal["note"])
        to_go = "–" if not goal.get("factor_to_go") else "{}×".format(fmt(goal["factor_to_go"]))
        add(
            "| {} | {} | {} | {} | {} | {} |".format(
                goal["goal"], goal["threads"], shown, target, met, to_go
            )
        )
    add("")
    check = results["agreement"]
    add(
        "## GEMM ceiling (512³ float32, GFLOP/s, best of {})".format(
            config.get("ceiling_repeats", 30)
        )
    )
    add("")
    add(
        "| threads | NumPy BLAS | Eigen (g++ -O3 -march=native) | tarvok DenseLayer 512→512 "
        "on 512 rows | ceiling used |"
    )
    add("|---|---|---|---|---|")
    for threads, entry in sorted(results["ceiling"].items(), key=lambda kv: int(kv[0])):
        add(
            "| {} | {} | {} | {} | {} |".format(
                threads,
                fmt(entry.get("numpy")),
                fmt(entry.get("eigen"))
                if entry.get("eigen")
                else "not measured ({})".format(entry.get("eigen_note", "skipped")),
                fmt(entry.get("tarvok")),
                fmt(entry.get("ceiling")),
            )
        )
    add("")
    for threads in sorted(results["training"], key=int):
        add(f"## Training, {thread_label(threads)}")
        add("")
        add(
            "| workload | engine | steps/s | vs tarvok (peer time / tarvok time) | GFLOP/s "
            "| of ceiling | of Eigen GEMM | CPU/wall | steps |"
        )
        add("|---|---|---|---|---|---|---|---|---|")
        for name, row in results["training"][threads].items():
            for engine, entry in row.items():
                if entry.get("status") != "ok":
                    add(
                        "| {} | {} | failed: {} | | | | | | |".format(
                            name, engine, (entry.get("error") or "")[:120].replace("|", "/")
                        )
                    )
                    continue
                add(
                    "| {} | {} | {} | {} | {} | {} | {} | {} | {} |".format(
                        name,
                        engine,
                        fmt(entry["steps_per_s"]),
                        "(reference)" if engine == "tarvok" else fmt_ratio(entry["ratio"]),
                        fmt(entry["gflops"]),
                        pct(entry["frac_ceiling"]),
                        pct(entry["frac_eigen"]),
                        fmt(entry["cpu_ratio"]),
                        entry["steps"],
                    )
                )
        add("")
        add(f"## Inference, {thread_label(threads)}")
        add("")
        add(
            "| workload | engine | p50 µs | p99 µs | vs tarvok (p50) | GFLOP/s | of ceiling "
            "| of Eigen GEMM |"
        )
        add("|---|---|---|---|---|---|---|---|")
        for name, row in results["inference"][threads].items():
            for engine, entry in row.items():
                if entry.get("status") != "ok":
                    add(
                        "| {} | {} | failed: {} | | | | | |".format(
                            name, engine, (entry.get("error") or "")[:120].replace("|", "/")
                        )
                    )
                    continue
                add(
                    "| {} | {} | {} | {} | {} | {} | {} | {} |".format(
                        name,
                        engine,
                        fmt(entry["p50_us"]),
                        fmt(entry["p99_us"]),
                        "(reference)" if engine == "tarvok" else fmt_ratio(entry["ratio"]),
                        fmt(entry["gflops"]),
                        pct(entry["frac_ceiling"]),
                        pct(entry["frac_eigen"]),
                    )
                )
        add("")
    add("## Agreement with tarvok ({})".format(thread_label(check["threads"])))
    add("")
    add(
        f"First {workloads.LOSS_CHECK_STEPS} training losses from the shared initial weights; "
        "the largest relative difference from tarvok's over those steps. T1's and T2's are "
        "those of the same models without dropout, since each engine draws its own masks."
    )
    add("")
    add("| workload | engine | losses | max rel. diff |")
    add("|---|---|---|---|")
    for name, row in check["losses"].items():
        for engine, entry in row.items():
            add(
                "| {} | {} | {} | {} |".format(
                    name,
                    engine,
                    ", ".join(f"{v:.5f}" for v in entry["losses"]),
                    "(reference)"
                    if engine == "tarvok"
                    else "{:.2e}".format(entry["max_rel_diff"])
                    if "max_rel_diff" in entry
                    else "–",
                )
            )
    add("")
    add(
        "Predictions on 8 rows: largest absolute difference from tarvok's logits "
        "(probabilities for scikit-learn)."
    )
    add("")
    add("| workload | engine | max abs. diff |")
    add("|---|---|---|")
    for name, row in check["outputs"].items():
        for engine, entry in row.items():
            add("| {} | {} | {:.2e} |".format(name, engine, entry["max_abs_diff"]))
    add("")
    add("## Engines")
    add("")
    add(
        "| engine | status | peak RSS MB (1 / 2 threads) | cold import s (best of {}) "
        "| installed MB | threads in use |".format(config["import_repeats"])
    )
    add("|---|---|---|---|---|---|")
    for engine, fact in results["engines"].items():
        rss = " / ".join(
            fmt(fact["threads"].get(str(t), {}).get("peak_rss_mb")) for t in config["threads"]
        )
        used = " <br> ".join(
            "{}: {}".format(t, threads_used_text(fact["threads"].get(str(t))))
            for t in config["threads"]
            if str(t) in fact["threads"]
        )
        status = (
            fact["status"]
            if fact["status"] == "ok"
            else "skipped: {}".format((fact.get("reason") or "")[:100].replace("|", "/"))
        )
        add(
            "| {} | {} | {} | {} | {} | {} |".format(
                engine,
                status,
                rss,
                fmt(fact.get("import_s")),
                fmt(fact.get("installed_mb")),
                used or "–",
            )
        )
    add("")
    add(
        "Installed size: the distribution's own directories in site-packages (for tarvok, "
        "tarvok_core's .so and tarvok/), without dependencies. Import times are measured in "
        "a fresh interpreter each time, with the files already in the page cache."
    )
    add("")
    add("## W5: whole job (fitting the digits classifier)")
    add("")
    w5 = results["w5"]
    if w5.get("status") != "ok":
        add("Skipped: {}.".format(w5.get("reason")))
    else:
        add(
            "`benchmarks/sklearn_fit.py --threads N`, run pinned to N CPUs (its own network "
            "and settings, printed below; the goal compares the median fit times when "
            "tarvok's held-out accuracy is within a spread of scikit-learn's):"
        )
        add("")
        for threads, entry in sorted(w5["by_threads"].items()):
            add(
                "{} ({}, {:.1f} s):".format(
                    thread_label(threads), entry.get("status"), entry.get("seconds", 0.0)
                )
            )
            add("")
            add("```")
            lines.extend(entry.get("output") or [entry.get("error", "")])
            add("```")
            add("")
    add("## How it was measured")
    add("")
    rows, features = workloads.TABULAR_ROWS, workloads.TABULAR_FEATURES
    informative, warmup = workloads.TABULAR_INFORMATIVE, workloads.WARMUP_FRACTION
    momentum, epsilon = workloads.BATCH_NORM_MOMENTUM, workloads.BATCH_NORM_EPSILON
    add(
        "- Data: scikit-learn's digits (1,797 × 64, scaled to [0, 1], float32), rows in one "
        "fixed shuffled order; 784-wide inputs are the images blown up to 28×28 with np.kron. "
        "Batches are consecutive rows, the partial last batch dropped, the same order every "
        "epoch in every engine. T1 and T2 train on scikit-learn's "
        f"`make_classification(n_samples={rows:,}, n_features={features}, "
        f"n_informative={informative}, random_state=0)`, standardised, two classes, "
        "batched the same way."
    )
    add(
        "- Every engine starts from tarvok's initial weights and trains with Adam "
        "(lr 1e-3, β 0.9/0.999, ε 1e-8) on softmax cross-entropy averaged over the batch; "
        f"T1 and T2 with AdamW instead (the same, weight decay {workloads.WEIGHT_DECAY:g} on "
        "every parameter, decoupled) and a cosine schedule over the warm-up epoch and the "
        f"timed ones: the rate rises linearly from 0 over the first {warmup:.0%} of the "
        f"updates, then falls along half a cosine to {workloads.MIN_RATE:g}. Their batch "
        f"norms start at scale 1, shift 0 (momentum {momentum:g}, ε {epsilon:g})."
    )
    add(
        "- Training: a warm-up first (tracing or compilation happens here: tarvok traces "
        "and replays the rest of the first epoch, the peers run up to one epoch, at most "
        f"{workloads.WARMUP_STEPS} steps), then a fixed number of whole epochs is timed; "
        "steps/s is steps over wall time."
    )
    add(
        "- Engines: tarvok: trace_batch "
        "then fast_loop per epoch; torch: eager step (zero_grad, forward, cross_entropy, "
        "backward, Adam); torch.compile: the same with the forward+loss and the Adam step "
        "compiled (inductor); JAX: one jit-compiled step with Adam written out, buffers "
        "donated; NumPy: hand-written forward, backward and Adam; scikit-learn: "
        "MLPClassifier.partial_fit once per batch (alpha 0, shuffle off)."
    )
    add(
        "- W6 and W7 are graphs rather than chains, trained by the engines that can build "
        "them (not scikit-learn): W6 is a 784→512 stem with a ReLU, two residual blocks "
        "(512→512, ReLU, 512→512, plus the block's input, no activation after the sum) and "
        "512→10; W7 two branches 784→256 with a ReLU each, concatenated, then 512→10. tarvok "
        "builds them with AddLayer and ConcatLayer, the peers with their own + and "
        "concatenation. Their goals compare tarvok's GFLOP/s with its own W3 rate in the "
        "same round, and its time with the fastest of NumPy, PyTorch, torch.compile and JAX."
    )
    add(
        "- T1 is the tuned MLP 50→256→256→256→2 with a ReLU and a dropout 0.1 after each "
        "hidden layer; T2 the ResNet-MLP: 50→256, three blocks (batch norm, 256→512, ReLU, "
        "dropout 0.1, 512→256, dropout 0.1, plus the block's input), then batch norm, ReLU "
        "and 256→2. tarvok builds them with DropoutLayer, BatchNormLayer, AddLayer, AdamW "
        "and CosineSchedule; PyTorch with nn.Dropout, nn.BatchNorm1d, torch.optim.AdamW and "
        "a LambdaLR stepped after every update (torch.compile also compiles the AdamW step, "
        "its rate a tensor the scheduler fills in); JAX and NumPy write batch norm (batch "
        "statistics, running estimates updated), dropout masks, AdamW and the schedule out "
        "by hand, JAX inside its one jit-compiled step. tarvok alone also runs T1 without "
        "dropout and T1 with a batch norm after each hidden layer's ReLU in place of the "
        "dropout: a layer's cost is T1's step time over the plain one's in the same round, "
        "less one. Each engine draws its own dropout masks."
    )
    paths = replay_paths(results)
    if paths:
        add("- tarvok's training replay path (`JITGraph.describe()['path']`): " + paths + ".")
    add(
        "- Inference: batch 1 is timed call by call (p50 and p99); batch 1,797 per call. "
        "ONNX Runtime runs a Gemm/Relu graph written with onnx.helper; scikit-learn's "
        "predict_proba includes its softmax."
    )
    add(
        "- Each engine runs in its own process per round; the engine order rotates every "
        "round. Ratio = peer time / tarvok time in the same round (above 1: tarvok faster), "
        "shown as median [min–max] over the rounds."
    )
    add(
        "- Threads: OMP/OPENBLAS/MKL_NUM_THREADS, XLA_FLAGS, torch.set_num_threads, "
        "threadpoolctl and ONNX Runtime's intra-op setting all get the same count, and the "
        "process is pinned to that many CPUs (JAX ignores its flags otherwise). CPU/wall is "
        "the process's CPU time over wall time in the timed part: the threads really busy."
    )
    add(
        "- GFLOP/s counts 6·batch·Σ fan_in·fan_out per training step and 2·batch·Σ per "
        "inference call (the products alone: W6's sums and W7's concatenation are not "
        "counted); for T1 and T2 less the first layer's input-gradient product, which no "
        "engine computes, and without batch norm, dropout or the sums. 'Of ceiling' divides "
        "by the faster of NumPy's BLAS and Eigen on a 512³ float32 product at the same "
        "thread count; 'of Eigen GEMM' by Eigen's alone, the product tarvok is built on (the "
        "DenseLayer forward stands in when the Eigen program was not compiled)."
    )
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


def replay_paths(results):
    """'W1 b32 fused, ...' from tarvok's training rows at the fewest threads."""
    training = results["training"]
    if not training:
        return ""
    table = training[min(training, key=int)]
    found = [
        "{} {}".format(name, row["tarvok"]["path"])
        for name, row in table.items()
        if row.get("tarvok", {}).get("path")
    ]
    return ", ".join(found)


# ---------------------------------------------------------------- notes


def collect_notes(results, unavailable):
    """Remarks on whatever makes the numbers unusual (skipped engines, failures,
    a busy machine, poor scaling, diverging losses); results.json keeps them and
    RESULTS.md lists them last."""
    notes = []
    for engine, reason in unavailable.items():
        notes.append(f"{engine} was skipped: {reason}")
    for threads, table in results["training"].items():
        for name, row in table.items():
            for engine, entry in row.items():
                if entry.get("status") != "ok":
                    notes.append(
                        "{} failed on {} at {}: {}".format(
                            engine, name, thread_label(threads), entry.get("error")
                        )
                    )
    load = max(results["config"]["load_before"], results["config"]["load_after"])
    if load > 0.5:
        notes.append(
            "Other work was running (1-minute load average up to {:.1f} on {} CPUs): "
            "absolute numbers are depressed and noisy, most of all at 2 threads, where "
            "a pool thread that loses its CPU stalls the others; the min–max spread "
            "of the ratios shows how much.".format(load, results["machine"]["logical_cpus"])
        )
    train = results["training"]
    if "1" in train and "2" in train:
        for name, row in train["2"].items():
            for engine, entry in row.items():
                single = train["1"].get(name, {}).get(engine, {})
                if (
                    entry.get("status") == "ok"
                    and single.get("status") == "ok"
                    and entry["steps_per_s"] < 0.7 * single["steps_per_s"]
                ):
                    notes.append(
                        "{} is slower at 2 threads than at 1 on {}: {} vs {} steps/s "
                        "(CPU/wall {}).".format(
                            engine,
                            name,
                            fmt(entry["steps_per_s"]),
                            fmt(single["steps_per_s"]),
                            fmt(entry["cpu_ratio"]),
                        )
                    )
    for name, row in results["agreement"]["losses"].items():
        for engine, entry in row.items():
            if entry.get("max_rel_diff", 0) > 1e-3:
                notes.append(
                    "{} losses differ from tarvok's on {} by up to {:.1e} (relative)".format(
                        engine, name, entry["max_rel_diff"]
                    )
                )
    return notes


# ---------------------------------------------------------------- files


def write_reports(results, out_dir):
    """Writes results.json and RESULTS.md into out_dir; returns their paths."""
    json_path = os.path.join(out_dir, "results.json")
    md_path = os.path.join(out_dir, "RESULTS.md")
    with open(json_path, "w") as handle:
        json.dump(results, handle, indent=1, sort_keys=False)
        handle.write("\n")
    with open(md_path, "w") as handle:
        handle.write(render(results))
    return md_path, json_path
