#!/usr/bin/env python3
"""Writes the README's benchmark table from benchmarks/results.json.

The table sits between the lines BEGIN and END below in README.md and is never
edited by hand: after a benchmark run, render it again.

    python scripts/render_benchmark_table.py           # rewrite the table in README.md
    python scripts/render_benchmark_table.py --check   # exit 1 if it is out of date

Standard library only, so it runs in any Python 3.8+.
"""

import argparse
import difflib
import json
import pathlib
import sys
from typing import Any, Dict, List, Optional

ROOT = pathlib.Path(__file__).resolve().parent.parent
BEGIN = "<!-- benchmark-table:start -->"
END = "<!-- benchmark-table:end -->"

# How the engines of the results file are named in the table, in table order.
ENGINE_NAMES = {
    "tarvok": "tarvok",
    "numpy": "NumPy (hand-written forward and backward)",
    "torch": "PyTorch, eager",
    "torch.compile": "PyTorch, `torch.compile`",
    "jax": "JAX, `jit`",
    "sklearn": "scikit-learn `MLPClassifier`",
}
# Peers whose versions the caption names (torch.compile shares torch's).
VERSION_NAMES = {"numpy": "NumPy", "torch": "PyTorch", "jax": "JAX", "sklearn": "scikit-learn"}


def number(value: float) -> str:
    """As in benchmarks/RESULTS.md: 24,052 from a thousand up, else 3 digits."""
    if value >= 1000:
        return f"{value:,.0f}"
    return f"{value:#.3g}".rstrip(".")  # 62.0, not 62; 914, not 914.


def render(results: Dict[str, Any], source: str = "benchmarks/results.json") -> str:
    """The Markdown that goes between the markers: a caption and the table.

    `source` is the results file's path from the repository root; the caption links
    the report written beside it (results.json: RESULTS.md, results-quick.json:
    RESULTS-quick.md).
    """
    machine, config = results["machine"], results["config"]
    threads = str(min(config["threads"]))
    training = results["training"][threads]
    shape = results["workloads"]["training"]
    # Rows that only some engines run (what a layer costs tarvok) are left out.
    workloads = [w for w in training if not shape.get(w, {}).get("only_engines")]
    engines = [e for e in ENGINE_NAMES if any(e in training[w] for w in workloads)]

    # A graph's layers are not a chain of widths: its results carry a label.
    header = ["engine"] + [
        "{}, batch {}".format(
            shape[w].get("label") or "-".join(map(str, shape[w]["layers"])), shape[w]["batch"]
        )
        for w in workloads
    ]
    rows: List[List[str]] = []
    for engine in engines:
        cells = [ENGINE_NAMES[engine]]
        for w in workloads:
            entry = training[w].get(engine)
            ok = entry is not None and entry.get("status") == "ok"
            cells.append(number(entry["steps_per_s"]) if ok else "\N{EN DASH}")
        rows.append(cells)

    versions: List[str] = []
    for engine, name in VERSION_NAMES.items():
        info = results.get("engines", {}).get(engine, {})
        version = info.get("version", {}).get("version")
        if engine in engines and info.get("status") == "ok" and version:
            versions.append(f"{name} {version}")
    commit = machine.get("tarvok_commit", "unknown")
    if machine.get("tarvok_sources_modified"):
        commit += " with uncommitted changes"
    unit = "thread" if threads == "1" else "threads"
    path = pathlib.PurePosixPath(source)
    report = path.with_name(path.stem.replace("results", "RESULTS", 1) + ".md")
    caption = (
        "Training steps per second at {threads} {unit}, higher is better. From "
        "`{command}` ({mode} mode, {rounds} rounds) on {date}, tarvok at commit "
        "{commit}; {cpu}, {cpus} logical CPUs, Python {python}, {compiler}, Eigen "
        "{eigen}; {versions}. All results: [{report}]({report})."
    ).format(
        threads=threads,
        unit=unit,
        command=config["command"],
        mode=config["mode"],
        rounds=config["rounds"],
        date=machine["date"],
        commit=commit,
        cpu=machine["cpu"],
        cpus=machine["logical_cpus"],
        python=machine["python"],
        compiler="; ".join(machine["compiler"]),
        eigen=machine["eigen"],
        versions=", ".join(versions),
        report=report.as_posix(),
    )

    lines = [
        f"<!-- Rendered by scripts/render_benchmark_table.py from {source}; "
        "do not edit by hand. -->",
        "",
        caption,
        "",
        "| " + " | ".join(header) + " |",
        "|" + "---|" * len(header),
    ]
    lines += ["| " + " | ".join(cells) + " |" for cells in rows]
    return "\n".join(lines) + "\n"


def splice(readme: str, table: str) -> str:
    """README text with everything between the markers replaced by `table`."""
    start, end = readme.find(BEGIN), readme.find(END)
    if start < 0 or end < start:
        raise SystemExit(f"README has no {BEGIN} ... {END} block")
    head = readme[: start + len(BEGIN)]
    return head + "\n" + table + readme[end:]


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--check", action="store_true", help="change nothing; exit 1 if the table is out of date"
    )
    parser.add_argument(
        "--results",
        type=pathlib.Path,
        default=ROOT / "benchmarks" / "results.json",
        help="the results file (default: benchmarks/results.json)",
    )
    parser.add_argument(
        "--readme",
        type=pathlib.Path,
        default=ROOT / "README.md",
        help="the file holding the table (default: README.md)",
    )
    args = parser.parse_args(argv)

    results: Dict[str, Any] = json.loads(args.results.read_text(encoding="utf-8"))
    current = args.readme.read_text(encoding="utf-8")
    try:
        source = args.results.resolve().relative_to(ROOT).as_posix()
    except ValueError:
        source = args.results.as_posix()
    wanted = splice(current, render(results, source))
    if args.check:
        if current == wanted:
            return 0
        sys.stderr.writelines(
            difflib.unified_diff(
                current.splitlines(True),
                wanted.splitlines(True),
                str(args.readme),
                "rendered from " + str(args.results),
            )
        )
        sys.stderr.write(
            "The benchmark table is out of date: run python scripts/render_benchmark_table.py\n"
        )
        return 1
    if wanted != current:
        args.readme.write_text(wanted, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
