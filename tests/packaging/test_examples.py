"""The examples. The digits demo is the project's main job: it must train to a useful
accuracy, round-trip its weights, and print the same numbers on every run. The others
must run, reach their quality bar and draw their images."""

import re
import subprocess
import sys

import pytest
from support.project import project_dir

pytest.importorskip("sklearn")

EXAMPLES = project_dir("examples")


def run_example(name, *args):
    return subprocess.run(
        [sys.executable, str(EXAMPLES / name), *list(args)],
        capture_output=True,
        text=True,
        timeout=300,
    )


def test_digits_demo_trains_reloads_and_repeats():
    first = run_example("train_digits.py")
    assert first.returncode == 0, first.stdout + first.stderr
    accuracy = float(re.search(r"Test accuracy: ([\d.]+)%", first.stdout).group(1))
    assert accuracy >= 95.0
    assert "predictions identical" in first.stdout
    assert re.search(r"^Epoch 0 \| Train Loss: \S+ \| Val Loss: \S+$", first.stdout, re.M)

    second = run_example("train_digits.py")
    assert second.stdout == first.stdout


# script, lines its output must match, images it must write. Each script's exit
# status already says whether the model reached a useful quality.
SCRIPTS = [
    (
        "classify_digits.py",
        [r"^Epoch 29 \| train loss \S+ \| val loss \S+$", r"test accuracy \d+\.\d\d% on 360"],
        {"digits_loss.png": (400, 600), "digits_confusion.png": (460, 500)},
    ),
    (
        "regress_diabetes.py",
        [r"^Epoch 59 \| train MSE \S+ \| val MSE \S+$", r"test RMSE \S+ \(target std \S+\), R\^2"],
        {"diabetes_loss.png": (400, 600)},
    ),
    (
        "search_side_by_side.py",
        [r"^27 fits: \S+ s side by side", r"^scores identical to scikit-learn's search$"],
        {"search_scores.png": (400, 500)},
    ),
    (
        "tabular_models.py",
        [
            r"^plain MLP +\| path fused \| .* test accuracy \d+\.\d\d%$",
            r"^tuned MLP +\| path fused \| ",
            r"^ResNet-MLP +\| path fused \| ",
        ],
        {"tabular_validation.png": (400, 600)},
    ),
    ("python_op.py", [r"^Gradient check: ", r"ran forward (\d+) times and backward \1 times$"], {}),
    (
        "what_tracing_freezes.py",
        [
            r"forward was called 1 time\(s\) in 30 epochs of 16 batches; branch: shallow$",
            r"predict on large-valued rows took the deep branch",
        ],
        {},
    ),
]


@pytest.mark.parametrize("name, patterns, images", SCRIPTS, ids=[s[0] for s in SCRIPTS])
def test_example_runs(name, patterns, images, tmp_path):
    if images:
        image = pytest.importorskip("matplotlib.image")
    result = run_example(name, *(["--out", str(tmp_path)] if images else []))
    assert result.returncode == 0, result.stdout + result.stderr
    for pattern in patterns:
        assert re.search(pattern, result.stdout, re.M), (pattern, result.stdout)
    for filename, (height, width) in images.items():
        pixels = image.imread(str(tmp_path / filename))
        assert pixels.shape[:2] == (height, width)
        assert pixels.std() > 0.05  # something was drawn
