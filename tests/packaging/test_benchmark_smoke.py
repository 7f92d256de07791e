"""The benchmark's smoke mode: tarvok and NumPy only, one tiny round, run end to
end in a subprocess with this interpreter. Checks the shape of both reports and
that the two engines trained the same network on the same batches, never speed.
"""

import json
import os
import re
import subprocess
import sys

import pytest
from support.project import project_dir

import tarvok_core as tc

BENCHMARKS = str(project_dir("benchmarks"))
sys.path.insert(0, BENCHMARKS)

import workloads  # noqa: E402

ENGINES = ["tarvok", "numpy"]
THREADS = ["1", "2"]
# The tabular workloads need these; until the engine has them, tarvok's rows
# of those workloads fail and say what is missing.
TABULAR_NEEDS = ("AdamW", "CosineSchedule", "BatchNormLayer", "DropoutLayer")
TABULAR_MISSING = [name for name in TABULAR_NEEDS if not hasattr(tc, name)]
TABULAR_READY = not TABULAR_MISSING


def engines_of(name):
    return [e for e in ENGINES if workloads.runs_on(e, name)]


def tarvok_cannot_build(name, entry):
    """Whether `entry`, tarvok's row of workload `name`, is the clear failure of
    an engine that lacks the tabular classes."""
    arch = workloads.TRAINING[name][0]
    return (
        workloads.is_tabular(arch)
        and not TABULAR_READY
        and entry["status"] == "failed"
        and entry["error"].startswith("RuntimeError: this tarvok_core has no ")
    )


def smoke_run(out, *options):
    proc = subprocess.run(
        [
            sys.executable,
            os.path.join(BENCHMARKS, "bench.py"),
            "--smoke",
            "--out",
            str(out),
            *options,
        ],
        capture_output=True,
        text=True,
        timeout=900,
    )
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-2000:]
    with open(os.path.join(str(out), "results.json")) as handle:
        results = json.load(handle)
    with open(os.path.join(str(out), "RESULTS.md")) as handle:
        markdown = handle.read()
    return results, markdown


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    return smoke_run(tmp_path_factory.mktemp("bench"))


def test_smoke_runs_only_the_light_engines(report):
    results, _ = report
    assert results["config"]["mode"] == "smoke"
    assert results["config"]["rounds"] == 1
    assert list(results["engines"]) == ENGINES
    assert all(fact["status"] == "ok" for fact in results["engines"].values())


@pytest.mark.parametrize("threads", THREADS)
def test_every_training_workload_has_a_rate_and_a_ratio(report, threads):
    results, _ = report
    table = results["training"][threads]
    assert list(table) == list(workloads.TRAINING)
    for name, row in table.items():
        assert list(row) == engines_of(name), name
        if tarvok_cannot_build(name, row["tarvok"]):
            assert "numpy" not in row or row["numpy"]["ratio"] is None
            continue
        assert all(row[e]["status"] == "ok" and row[e]["steps_per_s"] > 0 for e in row)
        assert row["tarvok"]["ratio"] is None
        assert row["tarvok"]["frac_ceiling"] > 0
        if "numpy" in row:
            ratio = row["numpy"]["ratio"]
            assert ratio["min"] <= ratio["median"] <= ratio["max"] and ratio["min"] > 0


@pytest.mark.parametrize("threads", THREADS)
def test_every_inference_workload_has_latencies(report, threads):
    results, _ = report
    table = results["inference"][threads]
    assert list(table) == list(workloads.INFERENCE)
    for name, row in table.items():
        assert list(row) == ENGINES, name
        for entry in row.values():
            assert 0 < entry["p50_us"] <= entry["p99_us"]
    assert results["ceiling"][threads]["numpy"] > 0
    assert results["ceiling"][threads]["ceiling"] > 0


def test_numpy_follows_tarvok_from_the_shared_initial_weights(report):
    results, _ = report
    for name, row in results["agreement"]["losses"].items():
        assert len(row["numpy" if "numpy" in row else "tarvok"]["losses"]) == (
            workloads.LOSS_CHECK_STEPS
        )
        if "tarvok" not in row:
            assert tarvok_cannot_build(name, results["training"]["1"][name]["tarvok"]), name
            continue
        assert len(row["tarvok"]["losses"]) == workloads.LOSS_CHECK_STEPS
        if "numpy" in row:
            # Same weights, batches and update rule (and, for the tabular models,
            # the same schedule, dropout left out): float32 rounding apart, the
            # losses match; a different batch order or weight layout would not.
            assert row["numpy"]["max_rel_diff"] < 1e-2, name
    for name, row in results["agreement"]["outputs"].items():
        assert row["numpy"]["max_abs_diff"] < 1e-4, name


@pytest.mark.parametrize("threads", THREADS)
def test_graph_workloads_train_fused_and_are_measured_against_w3(report, threads):
    results, _ = report
    table = results["training"][threads]
    assert set(workloads.GFLOPS_REFERENCE) == {
        name for name, (arch, _, _) in workloads.TRAINING.items() if arch in workloads.GRAPHS
    }
    for name, reference in workloads.GFLOPS_REFERENCE.items():
        tarvok = table[name]["tarvok"]
        assert tarvok["path"] == "fused", name
        own = tarvok["vs_reference"]
        assert own["reference"] == reference
        # One round: the within-round ratio is the two rates' quotient.
        expected = tarvok["gflops"] / table[reference]["tarvok"]["gflops"]
        assert own["median"] == pytest.approx(expected, rel=1e-9)
    goals = [g for g in results["goals"] if g["threads"] == threads]
    for name in workloads.GFLOPS_REFERENCE:
        mine = [g for g in goals if g["goal"].startswith(name + " ")]
        assert [g["target"] for g in mine] == [0.95, 1.1], name
        assert all(g["measured"] > 0 for g in mine), name
        # NumPy is the only peer of a smoke run, so it is the fastest one.
        assert mine[1]["measured"] == table[name]["numpy"]["ratio"]["median"]


@pytest.mark.parametrize("threads", THREADS)
def test_tabular_goals_compare_with_the_peers_and_the_layers_cost(report, threads):
    results, _ = report
    table = results["training"][threads]
    goals = [g for g in results["goals"] if g["threads"] == threads]
    eager, fastest, ceiling = {"1": (3.0, 1.2, 0.8), "2": (2.5, 1.2, 0.65)}[threads]
    for name in ("T1 tuned b256", "T2 resnet b256"):
        mine = [g for g in goals if g["goal"].startswith(name + " ")]
        assert [g["target"] for g in mine] == [eager, fastest, ceiling], name
        tarvok = table[name]["tarvok"]
        if tarvok_cannot_build(name, tarvok):
            assert all(g["measured"] is None and g["met"] is None for g in mine), name
            continue
        # NumPy is the only peer of a smoke run: the fastest, and no PyTorch.
        assert mine[0]["measured"] is None
        assert mine[1]["measured"] == table[name]["numpy"]["ratio"]["median"]
        assert mine[2]["measured"] == tarvok["frac_ceiling"]
    costs = [g for g in goals if g["goal"].startswith("T1 ") and "costs" in g["goal"]]
    assert [(g["goal"].split(" costs")[0], g["target"]) for g in costs] == [
        ("T1 dropout", 0.10),
        ("T1 batch norm", 0.15),
    ]
    plain = table["T1 no-dropout b256"]["tarvok"]
    for goal, name in zip(costs, ("T1 tuned b256", "T1 batch-norm b256")):
        tarvok = table[name]["tarvok"]
        if tarvok_cannot_build(name, tarvok):
            assert goal["measured"] is None and goal["met"] is None
            continue
        # One round: the cost is the plain model's rate over this one's, less one.
        expected = plain["steps_per_s"] / tarvok["steps_per_s"] - 1.0
        assert tarvok["cost"]["baseline"] == "T1 no-dropout b256"
        assert goal["measured"] == pytest.approx(expected, rel=1e-9)
        if tarvok["path"] != "fused" or plain["path"] != "fused":
            assert goal["met"] is False and goal["note"].startswith("not on the fused path")


def test_readme_table_leaves_out_the_rows_only_tarvok_runs(report):
    results, _ = report
    sys.path.insert(0, str(project_dir("scripts")))
    import render_benchmark_table

    header = render_benchmark_table.render(results).splitlines()[4]
    shapes = results["workloads"]["training"]
    for name, shape in shapes.items():
        column = "{}, batch {}".format(shape["label"], shape["batch"])
        assert (f"| {column} |" in header) == (shape["only_engines"] is None), name
    assert header.count("|") == 2 + len([s for s in shapes.values() if not s["only_engines"]])


@pytest.mark.parametrize(
    "step, rate",
    [(0, 0.0), (5, 0.5), (10, 1.0), (55, 0.55), (100, 0.1), (120, 0.1)],
)
def test_the_tabular_schedule_warms_up_linearly_then_falls_along_a_cosine(step, rate):
    # 100 updates, 10 of warm-up, from 0 to a base rate of 1, then down to 0.1:
    # halfway through the decay the rate is halfway between the two.
    assert workloads.cosine_rate(step, 100, 10, 1.0, min_rate=0.1) == pytest.approx(rate)


@pytest.mark.skipif(not hasattr(tc, "CosineSchedule"), reason="the engine has no CosineSchedule")
def test_the_peers_schedule_gives_tarvoks_rates_at_every_step():
    total, warmup = workloads.schedule_steps(195, 3)
    schedule = tc.CosineSchedule(total, warmup_steps=warmup, min_rate=workloads.MIN_RATE)
    base = workloads.LEARNING_RATE
    # tarvok rounds each rate to float32; the peers' formula is the same one.
    assert [schedule.rate(step, base) for step in range(total + 1)] == pytest.approx(
        [workloads.cosine_rate(step, total, warmup, base) for step in range(total + 1)],
        rel=1e-6,
        abs=1e-12,
    )


def test_schedule_spans_the_warm_up_epoch_and_the_timed_ones():
    assert workloads.schedule_steps(195, 3) == (780, 39)


def test_workloads_option_runs_only_those_named(tmp_path):
    results, markdown = smoke_run(tmp_path, "--workloads", "W7", "--threads", "1")
    assert list(results["training"]["1"]) == ["W7 concat b256"]
    assert results["inference"]["1"] == {}
    assert list(results["agreement"]["losses"]) == ["W7 concat b256"]
    assert results["w5"]["reason"] == "not among the workloads asked for"
    # W7 against W3 needs W3; only W7 against its peers can be measured.
    measured = [g for g in results["goals"] if g["measured"] is not None]
    assert [(g["goal"].split(" training")[0], g["target"]) for g in measured] == [
        ("W7 concat b256", 1.1)
    ]
    assert "| W7 concat b256 | numpy |" in markdown
    assert "| W3 b256 |" not in markdown


@pytest.mark.parametrize(
    "wanted, training, inference",
    [
        (["W1"], ["W1 b32", "W1 b1"], []),
        (["W4 W3-model b1", "W6"], ["W6 residual b256"], ["W4 W3-model b1"]),
        (["W5"], [], []),
        (["T1"], ["T1 tuned b256", "T1 no-dropout b256", "T1 batch-norm b256"], []),
    ],
)
def test_workloads_are_selected_by_first_word_or_full_name(wanted, training, inference):
    chosen = workloads.select(workloads.plan("quick"), wanted)
    assert list(chosen["training"]) == training
    assert list(chosen["inference"]) == inference


def test_an_unknown_workload_is_refused_with_the_known_ones():
    with pytest.raises(
        ValueError, match=r"unknown workload\(s\): W8, b32; known: T1, T1 batch-norm b256, "
    ):
        workloads.select(workloads.plan("quick"), ["W8", "W6", "b32"])


def test_goals_cover_both_thread_counts(report):
    results, _ = report
    goals = results["goals"]
    assert {g["threads"] for g in goals} == set(THREADS)
    w4 = [g for g in goals if g["goal"].startswith("W4 b1 p50")]
    assert len(w4) == 2 and all(g["measured"] > 0 for g in w4)


def test_markdown_has_every_section_and_well_formed_tables(report):
    _, markdown = report
    for heading in [
        "## Machine",
        "## GEMM ceiling",
        "## Training, 1 thread",
        "## Training, 2 threads",
        "## Inference, 1 thread",
        "## Inference, 2 threads",
        "## Goals",
        "## Agreement",
        "## Engines",
        "## W5",
    ]:
        assert heading in markdown
    for name in workloads.TRAINING:
        for engine in engines_of(name):
            assert f"| {name} | {engine} |" in markdown
    for name in workloads.INFERENCE:
        for engine in ENGINES:
            assert f"| {name} | {engine} |" in markdown
    # Each table's rows have as many cells as its header.
    tables = re.findall(r"((?:^\|.*\|\n)+)", markdown, flags=re.M)
    assert len(tables) >= 8
    for table in tables:
        widths = {line.count("|") for line in table.strip().splitlines()}
        assert len(widths) == 1, table


def test_quality_table_puts_both_libraries_side_by_side(capsys):
    pytest.importorskip("sklearn")
    import mlp_quality

    arguments = ["--datasets", "iris", "diabetes", "--solvers", "adam", "--seeds", "1"]
    assert mlp_quality.main(arguments) == 0
    lines = capsys.readouterr().out.splitlines()
    rows = [line.split() for line in lines if line.startswith(("iris", "diabetes"))]
    assert [row[:3] for row in rows] == [
        [data, activation, "adam"]
        for data in ("iris", "diabetes")
        for activation in mlp_quality.ACTIVATIONS
    ]
    widest = float(lines[-1].rsplit(" ", 1)[1])
    assert widest == max(abs(float(row[-1])) for row in rows) < 0.05


@pytest.mark.skipif(not TABULAR_READY, reason="the engine has no " + ", ".join(TABULAR_MISSING))
def test_tabular_quality_scores_both_models_on_the_held_out_rows(capsys):
    pytest.importorskip("sklearn")
    import tabular_quality

    arguments = ["--engines", "tarvok", "--seeds", "2", "--epochs", "1"]
    assert tabular_quality.main(arguments) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith("40,000 rows to train on, 10,000 held out; 1 epochs")
    rows = [line.split() for line in lines if line.strip().startswith("tarvok ")]
    assert len(rows) == len(tabular_quality.MODELS)
    for row in rows:
        mean, low, high = float(row[2]), *map(float, row[4].split(".."))
        # Two separable classes: even one epoch puts every seed far above chance.
        assert 0.8 < low <= mean <= high <= 1.0
