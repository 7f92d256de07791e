"""The digits demo is the project's main job: it must train to a useful accuracy,
round-trip its weights, and print the same numbers on every run."""
import pathlib
import re
import subprocess
import sys

import pytest

pytest.importorskip("sklearn")

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def run_example(name, *args):
    return subprocess.run(
        [sys.executable, str(EXAMPLES / name)] + list(args),
        capture_output=True, text=True, timeout=300)


def test_digits_demo_trains_reloads_and_repeats():
    first = run_example("train_digits.py")
    assert first.returncode == 0, first.stdout + first.stderr
    accuracy = float(re.search(r"Test accuracy: ([\d.]+)%", first.stdout).group(1))
    assert accuracy >= 95.0
    assert "predictions identical" in first.stdout
    assert re.search(r"^Epoch 0 \| Train Loss: \S+ \| Val Loss: \S+$", first.stdout, re.M)

    second = run_example("train_digits.py")
    assert second.stdout == first.stdout
