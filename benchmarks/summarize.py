"""Turns the raw per-round records into the figures reported: medians over the
rounds, within-round ratios against tarvok, GFLOP/s and fractions of the GEMM
ceiling, the agreement checks, per-engine facts and the goals. Pure functions of
what collect.py gathered; no processes, no formatting.
"""

import workloads


def median(values):
    ordered = sorted(values)
    n = len(ordered)
    if n == 0:
        return None
    mid = n // 2
    return ordered[mid] if n % 2 else 0.5 * (ordered[mid - 1] + ordered[mid])


# ---------------------------------------------------------------- rates and ratios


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
    return {
        "frac_ceiling": gflops / best if best else None,
        "frac_eigen": gflops / eigen if eigen else None,
    }


def summarize_training(runs, engines, ceilings):
    summary = {}
    for threads, per_engine in runs.items():
        table = summary[str(threads)] = {}
        # Seconds per step, by workload, engine and round, for the references.
        secs = {}
        for name, (arch, batch, _) in workloads.TRAINING.items():
            row = table[name] = {}
            flop = workloads.training_flop(arch, batch)
            base = {
                r: {"sec": e["seconds"] / e["steps"]}
                for r, e in by_round(per_engine.get("tarvok", []), "training", name).items()
            }
            for engine in engines:
                found = by_round(per_engine.get(engine, []), "training", name)
                if not found:
                    if per_engine.get(engine) and any(
                        name in r.get("training", {}) for r in per_engine[engine]
                    ):
                        row[engine] = {
                            "status": "failed",
                            "error": first_error(per_engine[engine], "training", name),
                        }
                    continue
                per_round = {r: {"sec": e["seconds"] / e["steps"]} for r, e in found.items()}
                secs.setdefault(name, {})[engine] = per_round
                sec = median([v["sec"] for v in per_round.values()])
                gflops = flop / sec / 1e9
                row[engine] = {
                    "status": "ok",
                    "steps": next(iter(found.values()))["steps"],
                    "rounds": len(found),
                    "sec_per_step": sec,
                    "steps_per_s": 1.0 / sec,
                    "per_round_steps_per_s": [1.0 / per_round[r]["sec"] for r in sorted(per_round)],
                    "ratio": None if engine == "tarvok" else ratio_stats(per_round, base, "sec"),
                    "gflops": gflops,
                    "cpu_ratio": median(
                        [e["cpu_ratio"] for e in found.values() if e.get("cpu_ratio") is not None]
                    ),
                }
                paths = {e["path"] for e in found.values() if e.get("path")}
                if paths:
                    row[engine]["path"] = ", ".join(sorted(paths))
                row[engine].update(fractions(gflops, ceilings[threads]))
            if not row:
                # Not asked for in this run (bench.py --workloads).
                del table[name]
        for name, reference in workloads.GFLOPS_REFERENCE.items():
            for engine, entry in table.get(name, {}).items():
                theirs = secs.get(reference, {}).get(engine)
                if entry.get("status") == "ok" and theirs:
                    entry["vs_reference"] = reference_stats(
                        secs[name][engine], theirs, name, reference
                    )
        for name, baseline in workloads.COST_BASELINE.items():
            entry = table.get(name, {}).get("tarvok", {})
            own, base = secs.get(name, {}).get("tarvok"), secs.get(baseline, {}).get("tarvok")
            if entry.get("status") == "ok" and own and base:
                entry["cost"] = cost_stats(own, base, baseline)
    return summary


def cost_stats(own, baseline, baseline_name):
    """What a layer costs a step: the step time with it over the time without it
    (`baseline_name`, the same engine in the same round), less one, as
    ratio_stats reports them."""
    stats = ratio_stats(own, baseline, "sec")
    if stats is None:
        return None
    cost = {key: value - 1.0 for key, value in stats.items()}
    cost["baseline"] = baseline_name
    return cost


def reference_stats(own, reference, name, reference_name):
    """One engine's GFLOP/s on `name` over its GFLOP/s on `reference_name`, round by
    round (both ran in the same process), as ratio_stats reports them."""
    flop = workloads.training_flop(*workloads.TRAINING[name][:2])
    flop_ref = workloads.training_flop(*workloads.TRAINING[reference_name][:2])
    per_round = {r: {"rate": flop / v["sec"]} for r, v in own.items()}
    base = {r: {"rate": flop_ref / v["sec"]} for r, v in reference.items()}
    stats = ratio_stats(per_round, base, "rate")
    if stats is not None:
        stats["reference"] = reference_name
    return stats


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
                        name in r.get("inference", {}) for r in per_engine[engine]
                    ):
                        row[engine] = {
                            "status": "failed",
                            "error": first_error(per_engine[engine], "inference", name),
                        }
                    continue
                p50 = median([e["p50_s"] for e in found.values()])
                gflops = flop / p50 / 1e9
                row[engine] = {
                    "status": "ok",
                    "calls": next(iter(found.values()))["calls"],
                    "rounds": len(found),
                    "p50_us": p50 * 1e6,
                    "p99_us": median([e["p99_s"] for e in found.values()]) * 1e6,
                    "mean_us": median([e["mean_s"] for e in found.values()]) * 1e6,
                    "ratio": None if engine == "tarvok" else ratio_stats(found, base, "p50_s"),
                    "gflops": gflops,
                    "cpu_ratio": median(
                        [e["cpu_ratio"] for e in found.values() if e.get("cpu_ratio") is not None]
                    ),
                }
                row[engine].update(fractions(gflops, ceilings[threads]))
            if not row:
                del table[name]
    return summary


# ---------------------------------------------------------------- agreement and engine facts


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
        row = {}
        for engine, result in checks.items():
            got = result.get("training", {}).get(name, {}).get("losses")
            if not got:
                continue
            entry = row[engine] = {"losses": got}
            if ref and engine != "tarvok":
                k = min(len(ref), len(got))
                entry["max_rel_diff"] = max(
                    abs(a - b) / max(abs(b), 1e-12) for a, b in zip(got[:k], ref[:k])
                )
        if row:
            losses[name] = row
    for name in workloads.INFERENCE:
        ref = base.get("inference", {}).get(name, {}).get("sample")
        if not any(name in result.get("inference", {}) for result in checks.values()):
            continue
        row = outputs[name] = {}
        for engine, result in checks.items():
            entry = result.get("inference", {}).get(name, {})
            if engine == "tarvok" or not ref or "sample" not in entry:
                continue
            expected = np.asarray(ref)
            if entry.get("output_kind") == "probabilities":
                expected = softmax_rows(ref)
            difference = np.abs(np.asarray(entry["sample"]) - expected).max()
            row[engine] = {
                "max_abs_diff": float(difference),
                "compared": entry.get("output_kind", "logits"),
            }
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
                "report": last.get("thread_report"),
                "cpus": last.get("cpus"),
                "os_threads": last.get("os_threads"),
                "peak_rss_mb": max(r.get("peak_rss_kb") or 0 for r in results) / 1024.0,
                "rss_after_import_mb": (last.get("rss_after_import_kb") or 0) / 1024.0,
            }
        fact["threads"] = threads_used
        fact["import_s"] = import_times.get(engine)
        fact["installed_mb"] = sizes.get(engine)
    return facts


# ---------------------------------------------------------------- goals


def whole_job_ratio(w5, threads):
    """scikit-learn's fit time over tarvok's, or None when either is missing or
    tarvok's held-out accuracy is more than a spread (or half a point) below."""
    fits = ((w5.get("by_threads") or {}).get(str(threads)) or {}).get("fits") or {}
    tv, sk = fits.get("tarvok"), fits.get("scikit-learn")
    if not tv or not sk or tv["fit_s"] <= 0:
        return None, None
    slack = max(tv["accuracy_std"], sk["accuracy_std"], 0.005)
    return sk["fit_s"] / tv["fit_s"], tv["accuracy"] >= sk["accuracy"] - slack


# Peers of the compiled inference path.
INFERENCE_PEERS = ("onnxruntime", "jax", "torch", "numpy")


def speedup_over(ratio, table, name, peer, engine):
    """How many times faster `engine` is than `peer`: both ratios are against tarvok."""
    theirs, ours = ratio(table, name, peer), ratio(table, name, engine)
    return theirs / ours if theirs and ours else None


def own_scaling(tables, name, engine, key):
    """1-thread time over 2-thread time of one engine, or None without both runs."""
    one = (tables.get("1") or {}).get(name, {}).get(engine, {}).get(key)
    two = (tables.get("2") or {}).get(name, {}).get(engine, {}).get(key)
    return one / two if one and two else None


def fastest_peer_speedup(ratio, infer, name, engine):
    """How many times faster `engine` is than the fastest inference peer, or None."""
    speedups = [speedup_over(ratio, infer, name, peer, engine) for peer in INFERENCE_PEERS]
    found = [s for s in speedups if s is not None]
    return min(found) if found else None


# Peers of the native training path on the models every engine builds by hand.
TRAINING_PEERS = ("numpy", "torch", "torch.compile", "jax")


def fastest_training_peer(ratio, train, name):
    """The smallest within-round ratio (peer time / tarvok time) of the training
    peers that ran `name`: how many times faster tarvok is than the fastest."""
    found = [r for r in (ratio(train, name, peer) for peer in TRAINING_PEERS) if r is not None]
    return min(found) if found else None


def graph_goals(add, ratio, train, threads):
    """The two-input models train at the chain's rate, and ahead of every peer."""
    for name, reference in workloads.GFLOPS_REFERENCE.items():
        own = train.get(name, {}).get("tarvok", {}).get("vs_reference") or {}
        add(
            f"{name} training ≥ 95% of tarvok's own {reference} GFLOP/s (within rounds)",
            threads,
            own.get("median"),
            0.95,
            ">=",
            "of " + reference,
        )
        add(
            f"{name} training ≥ 1.1× the fastest peer",
            threads,
            fastest_training_peer(ratio, train, name),
            1.1,
            ">=",
            "×",
        )


# The tabular models against the peers, by thread count: (times PyTorch eager,
# times the fastest peer, fraction of the GEMM ceiling).
TABULAR_TARGETS = {"1": (3.0, 1.2, 0.80), "2": (2.5, 1.2, 0.65)}
TABULAR_WORKLOADS = ("T1 tuned b256", "T2 resnet b256")
# What dropout and batch norm may cost a T1 step on the fused path.
LAYER_COSTS = (
    ("T1 tuned b256", "dropout", 0.10),
    ("T1 batch-norm b256", "batch norm", 0.15),
)


def tabular_goals(add, ratio, train, threads, unmet):
    """The tabular models ahead of every peer near the GEMM ceiling, and what
    dropout and batch norm cost tarvok's T1 step; `unmet(note)` marks the goal
    just added as missed."""
    targets = TABULAR_TARGETS.get(threads)
    for name in TABULAR_WORKLOADS if targets else ():
        eager, fastest, ceiling = targets
        tarvok = train.get(name, {}).get("tarvok", {})
        add(
            f"{name} training ≥ {eager:.1f}× torch eager",
            threads,
            ratio(train, name, "torch"),
            eager,
            ">=",
            "×",
        )
        add(
            f"{name} training ≥ {fastest:.1f}× the fastest peer",
            threads,
            fastest_training_peer(ratio, train, name),
            fastest,
            ">=",
            "×",
        )
        add(
            f"{name} training ≥ {ceiling:.0%} of the GEMM ceiling",
            threads,
            tarvok.get("frac_ceiling"),
            ceiling,
            ">=",
            "of ceiling",
        )
    for name, layer, limit in LAYER_COSTS:
        entry = train.get(name, {}).get("tarvok", {})
        baseline = workloads.COST_BASELINE[name]
        add(
            f"T1 {layer} costs ≤ {limit:.0%} of the step without it "
            f"(tarvok, fused, against {baseline}, within rounds)",
            threads,
            (entry.get("cost") or {}).get("median"),
            limit,
            "<=",
            "of the step without it",
        )
        # The costs are those of the fused path: a replay of ops misses the goal
        # whatever it measures.
        paths = {train.get(n, {}).get("tarvok", {}).get("path") for n in (name, baseline)}
        if paths - {"fused", None}:
            unmet("not on the fused path: " + ", ".join(sorted(paths - {None})))


def issue_goals(add, ratio, train, infer, threads, training, inference, copy_gb_s):
    """One compiled form: the inference path at one row and many, both cores in training."""
    graph = "tarvok.graph"
    add(
        "W4 b1 InferenceGraph ≥ 1.0× the fastest peer (W3 model)",
        threads,
        fastest_peer_speedup(ratio, infer, "W4 W3-model b1", graph),
        1.0,
        ">=",
        "×",
    )
    p50 = infer.get("W4 W3-model b1", {}).get(graph, {}).get("p50_us")
    add(
        "W4 b1 InferenceGraph streams the W3 weights at the copy bandwidth (GB/s)",
        threads,
        workloads.weight_bytes("large") / (p50 * 1e-6) / 1e9 if p50 else None,
        round(copy_gb_s, 1) if copy_gb_s else None,
        ">=",
        "GB/s",
    )
    for model in ("W1", "W3"):
        name = f"W4 {model}-model b1797"
        add(
            f"W4 b1797 InferenceGraph ≥ 1.0× the fastest peer ({model} model)",
            threads,
            fastest_peer_speedup(ratio, infer, name, graph),
            1.0,
            ">=",
            "×",
        )
    if threads == "2":
        add(
            "W4 b1797 InferenceGraph 2 threads ≥ 1.8× its 1-thread rate (W1 model)",
            threads,
            own_scaling(inference, "W4 W1-model b1797", graph, "p50_us"),
            1.8,
            ">=",
            "×",
        )
        add(
            "W3 b256 training 2 threads ≥ 1.6× its 1-thread rate",
            threads,
            own_scaling(training, "W3 b256", "tarvok", "sec_per_step"),
            1.6,
            ">=",
            "×",
        )
        jax = ratio(train, "W3 b256", "jax")
        add("W3 b256 training ≥ 1.15× JAX jit", threads, jax, 1.15, ">=", "×")
        add(
            "W2 b128 training 2 threads ≥ 1.5× its 1-thread rate",
            threads,
            own_scaling(training, "W2 b128", "tarvok", "sec_per_step"),
            1.5,
            ">=",
            "×",
        )


def goals(training, inference, ceilings, w5, copy_gb_s=None):
    found = []

    def add(goal, threads, value, target, kind, unit=""):
        if value is None:
            found.append(
                {
                    "goal": goal,
                    "threads": threads,
                    "measured": None,
                    "target": target,
                    "kind": kind,
                    "met": None,
                    "unit": unit,
                }
            )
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
        found.append(
            {
                "goal": goal,
                "threads": threads,
                "measured": value,
                "target": target,
                "kind": kind,
                "met": met,
                "factor_to_go": None if met else factor,
                "unit": unit,
            }
        )

    def ratio(table, name, engine):
        entry = table.get(name, {}).get(engine, {})
        return (entry.get("ratio") or {}).get("median")

    def unmet(note):
        if found[-1]["measured"] is not None:
            found[-1].update(met=False, note=note)

    for threads in sorted(training, key=int):
        train, infer = training[threads], inference[threads]
        ceiling = ceilings[int(threads)]["ceiling"]
        add("W1 b32 ≥ 10× torch eager", threads, ratio(train, "W1 b32", "torch"), 10, ">=", "×")
        add("W1 b32 ≥ 3× JAX jit", threads, ratio(train, "W1 b32", "jax"), 3, ">=", "×")
        tv = train.get("W1 b32", {}).get("tarvok", {})
        arith = workloads.training_flop("small", 32) / (ceiling * 1e9) if ceiling else None
        add(
            "W1 b32 step ≤ 2× its arithmetic time at the GEMM ceiling",
            threads,
            tv["sec_per_step"] / arith if tv.get("status") == "ok" and arith else None,
            2,
            "<=",
            "× arithmetic time",
        )
        add("W2 ≥ 4× torch eager", threads, ratio(train, "W2 b128", "torch"), 4, ">=", "×")
        add("W3 ≥ 1.2× torch eager", threads, ratio(train, "W3 b256", "torch"), 1.2, ">=", "×")
        w3 = train.get("W3 b256", {}).get("tarvok", {})
        add(
            "W3 ≥ 80% of the GEMM ceiling", threads, w3.get("frac_ceiling"), 0.8, ">=", "of ceiling"
        )
        add(
            "W3 ≥ 80% of Eigen's own GEMM rate (for reference)",
            threads,
            w3.get("frac_eigen"),
            0.8,
            ">=",
            "of ceiling",
        )
        p50 = infer.get("W4 W1-model b1", {}).get("tarvok", {}).get("p50_us")
        add("W4 b1 p50 < 3 µs (W1 model)", threads, p50, 3.0, "<", "µs")
        for model in ("W1", "W3"):
            name = f"W4 {model}-model b1"
            add(
                f"W4 b1 ≥ 4× torch eager ({model} model)",
                threads,
                ratio(infer, name, "torch"),
                4,
                ">=",
                "×",
            )
            add(
                f"W4 b1 ≥ 2× NumPy forward ({model} model)",
                threads,
                ratio(infer, name, "numpy"),
                2,
                ">=",
                "×",
            )
        issue_goals(add, ratio, train, infer, threads, training, inference, copy_gb_s)
        graph_goals(add, ratio, train, threads)
        tabular_goals(add, ratio, train, threads, unmet)
        speedup, same_accuracy = whole_job_ratio(w5, threads)
        add("W5 ≥ 20× scikit-learn fit at equal accuracy", threads, speedup, 20, ">=", "×")
        if same_accuracy is False:
            found[-1]["met"] = False
            found[-1]["note"] = "tarvok's accuracy is lower"
    return found
