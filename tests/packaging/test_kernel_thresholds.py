"""The kernel thresholds harness (benchmarks/kernel_thresholds.py) in its smoke
mode: it builds with the engine's flags against today's kernels, its copies of the
engine's loops still give the engine's bits, every line runs and reports, the
constants it copies are still those of the source, and every threshold comment in
src/ names a line it has. Never its timings.
"""

import ast
import json
import operator
import os
import re
import shutil
import subprocess
import sys

import pytest
from support.project import ROOT, project_dir

BENCHMARKS = project_dir("benchmarks")
DRIVER = str(BENCHMARKS / "kernel_thresholds.py")
# A comment's lines joined, then the sentence that names the harness.
COMMENT_BREAK = re.compile(r"\n\s*//\s*")
NAMED = re.compile(r"benchmarks/kernel_thresholds\.cpp(.*?)\.(?:\s|$)")


@pytest.fixture(scope="module")
def harness(tmp_path_factory):
    if shutil.which("g++") is None or not os.path.exists("/usr/include/eigen3/Eigen/Core"):
        pytest.skip("the harness needs g++ and Eigen's headers")
    out = tmp_path_factory.mktemp("thresholds")
    build = ["--build-dir", str(out / "build")]
    report = out / "thresholds.json"
    proc = subprocess.run(
        [sys.executable, DRIVER, "--smoke", "--json", str(report), *build],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    listed = subprocess.run(
        [sys.executable, DRIVER, "--list", *build], capture_output=True, text=True, check=True
    ).stdout.split()
    return listed, json.loads(report.read_text()), proc.stdout, build


def test_copies_of_the_engines_loops_give_its_bits(harness):
    _, report, output, _ = harness
    assert report["copies_agree"] is True
    checks = [line for line in output.splitlines() if line.endswith(("same bits", "DIFFERENT"))]
    assert len(checks) >= 7 and all(line.endswith("same bits") for line in checks)


def test_every_line_reports_a_code_value_and_a_measurement(harness):
    listed, report, _, _ = harness
    findings = report["findings"]
    assert len(listed) >= 20
    assert {f["line"] for f in findings} == set(listed)
    for f in findings:
        assert f["kind"] in ("switch", "choice"), f
        assert f["code"] == "never" or f["code"] > 0, f
        if f["kind"] == "switch":
            assert f["where"] in ("found", "from-start", "never"), f
        else:
            assert f["ratio"] >= 1.0 and f["measured"] > 0, f


_OPERATORS = {
    ast.Add: operator.add,
    ast.Sub: operator.sub,
    ast.Mult: operator.mul,
    ast.Div: operator.floordiv,
    ast.LShift: operator.lshift,
}


def _value(node):
    """An integer constant expression as C++ writes them here: 1 << 16, 256 * 1024."""
    if isinstance(node, ast.Constant) and isinstance(node.value, int):
        return node.value
    if isinstance(node, ast.BinOp) and type(node.op) in _OPERATORS:
        return _OPERATORS[type(node.op)](_value(node.left), _value(node.right))
    raise ValueError(f"not a constant expression: {ast.dump(node)}")


def test_copied_constants_are_the_sources(harness):
    _, report, _, _ = harness
    assert len(report["copies"]) >= 10
    for copy in report["copies"]:
        text = (ROOT / copy["file"]).read_text()
        pattern = r"constexpr\s+[\w:]+\s+" + copy["constant"] + r"\s*=\s*([^;]+);"
        found = re.findall(pattern, text)
        assert len(found) == 1, (copy, found)
        in_source = _value(ast.parse(found[0], mode="eval").body)
        assert in_source == copy["value"], (
            f"{copy['file']} now has {copy['constant']} = {found[0]}: update its copy in "
            "benchmarks/kernel_thresholds.cpp (namespace copied)"
        )


def test_threshold_comments_name_lines_the_harness_has(harness):
    listed, _, _, _ = harness
    named = set()
    for path in sorted((ROOT / "src").rglob("*")):
        if path.suffix in (".h", ".cpp"):
            for match in NAMED.finditer(COMMENT_BREAK.sub(" ", path.read_text())):
                named |= set(re.findall(r"`([a-z-]+)`", match.group(1)))
    assert named == set(listed)


def test_an_unknown_line_is_refused_by_name(harness):
    _, _, _, build = harness
    proc = subprocess.run(
        [sys.executable, DRIVER, "--smoke", "--only", "small-rows,no-such-line", *build],
        capture_output=True,
        text=True,
    )
    assert proc.returncode == 2
    assert "no line named 'no-such-line'" in proc.stderr
