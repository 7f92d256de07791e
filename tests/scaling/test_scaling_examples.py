"""The scaling-out examples run on a real local Dask cluster and reach their goals;
each script's exit status already says whether it did."""

import re
import subprocess
import sys

import pytest
from support import threads
from support.project import project_dir

pytest.importorskip("sklearn")
pytest.importorskip("distributed")
pytest.importorskip("dask_ml")

EXAMPLES = project_dir("examples")


@pytest.mark.parametrize(
    "name, args, patterns",
    [
        (
            "search_on_dask.py",
            [],
            # One thread per worker, or what OMP_NUM_THREADS asks for where it is set.
            [
                rf"^Dask workers: 2, engine threads \[{threads.in_worker(1)}\]$",
                r"^scores identical to the one-process",
            ],
        ),
        (
            "larger_than_memory.py",
            [],
            [r"^Data: 2,000,000 rows, 305 MiB", r"^Test accuracy 0\.9\d+; in memory"],
        ),
    ],
    ids=["search_on_dask", "larger_than_memory"],
)
def test_scaling_example_runs(name, args, patterns):
    result = subprocess.run(
        [sys.executable, str(EXAMPLES / name), *args],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    for pattern in patterns:
        assert re.search(pattern, result.stdout, re.M), (pattern, result.stdout)
