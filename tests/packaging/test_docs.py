"""Every Python block in the README and in the guides under docs/ runs as written."""

import json
import re
import subprocess
import sys

import pytest
from support.project import ROOT, project_dir

README = ROOT / "README.md"
DOCS = ROOT / "docs"


def python_blocks(path):
    return re.findall(r"```python\n(.*?)```", path.read_text(encoding="utf-8"), re.S)


def block_params():
    params = []
    for path in [README, *sorted(DOCS.glob("*.md"))]:
        name = path.relative_to(ROOT).as_posix()
        for number, code in enumerate(python_blocks(path), 1):
            params.append(pytest.param(code, id=f"{name}:block{number}"))
    if not DOCS.is_dir():
        # A source archive leaves the docs out; say so rather than run fewer blocks quietly.
        params.append(
            pytest.param(
                None,
                id="docs",
                marks=pytest.mark.skip(
                    reason="docs/ is not in this tree (a source archive leaves it out)"
                ),
            )
        )
    return params


def test_readme_has_python_examples():
    assert python_blocks(README)


@pytest.mark.parametrize("code", block_params())
def test_block_runs(code, tmp_path):
    # A block whose first line is "# requires: MODULE ..." needs an optional extra
    # (such as `distributed`) and skips where that is not installed.
    first_line = code.partition("\n")[0]
    if first_line.startswith("# requires:"):
        for module in first_line.partition(":")[2].split():
            pytest.importorskip(module)
    # A fresh interpreter in a scratch directory: blocks may write files.
    result = subprocess.run(
        [sys.executable, "-c", code], cwd=str(tmp_path), capture_output=True, text=True, timeout=300
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_benchmarks_page_names_the_run_of_the_results_file():
    # The page describes the machine of the run in RESULTS.md; after a new run it
    # must not go on naming the old one.
    machine = json.loads((project_dir("benchmarks") / "results.json").read_text())["machine"]
    page = (project_dir("docs") / "benchmarks.md").read_text(encoding="utf-8")
    named = re.findall(r"The full run now in `RESULTS.md` \(([\d-]+), commit (\w+)\)", page)
    assert named == [(machine["date"].split()[0], machine["tarvok_commit"])]
