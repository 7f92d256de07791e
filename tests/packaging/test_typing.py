"""Static typing against the installed stubs: the examples pass mypy --strict, and
mypy refuses exactly the calls that the module refuses at run time."""

import re
import subprocess
import sys

import pytest
from support.project import ROOT, project_dir

pytest.importorskip("mypy", reason="mypy is not installed (pip install '.[test]')")

# One statement per line; a line ending in "# refused" must be an error for mypy
# and a TypeError at run time, every other line must pass both.
CALLS = """\
import numpy as np
import tarvok_core as tc
tape = tc.Tape(record_ops=True)
x = tape.push_tensor(np.ones((2, 2), dtype=np.float32), requires_grad=False)
layer = tc.DenseLayer(2, 3)
out = layer(tape, x)
out = layer.forward(tape, x)
out = layer.forward(tape, input=x)  # refused
out = layer.forward(tape, arg1=x)  # refused
tc.DenseLayer(input_dim=2, output_dim=3)  # refused
tc.DenseLayer(2, arg1=3)  # refused
tc.LeakyReLULayer(alpha=0.5)
tc.LeakyReLULayer(slope=0.5)  # refused
tape.alloc_tensor(rows=1, cols=2, requires_grad=False)
tape.alloc_tensor(1, 2, grad=False)  # refused
tc.set_seed(seed=3)
loader = tc.DataLoader(np.ones((4, 2), np.float32), np.ones((4, 3), np.float32), batch_size=2)
graph = tc.JITGraph(layer, tc.SGD(learning_rate=0.1), tc.MSELoss(), regularizer=None)
first_loss: float = graph.trace_batch(dataloader=loader)
total, batches = graph.fast_loop(loader)
graph.fast_fit(loader, epochs=1, verbose=False)
graph.fast_fit(loader, None, 1, 0.0, 2, False)
graph.fast_fit(loader, val_dataloader=loader, epochs=1, tol=0.0, verbose=False)
graph.fast_fit(loader, verbose=False)  # refused
mean_loss: float = graph.evaluate(loader)
tc.JITGraph(layer, tc.Adam(), loss_fn=tc.SoftmaxCrossEntropyLoss(), penalty=None)  # refused
"""


def run_mypy(*paths):
    # One cache for every run: the second run reuses what the first learnt about numpy.
    command = [
        sys.executable,
        "-m",
        "mypy",
        "--strict",
        "--cache-dir",
        str(ROOT / ".mypy_cache"),
    ] + [str(p) for p in paths]
    return subprocess.run(command, cwd=str(ROOT), capture_output=True, text=True, timeout=600)


def test_examples_pass_mypy_strict():
    result = run_mypy(*sorted(project_dir("examples").glob("*.py")))
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_and_the_module_refuse_the_same_calls(tmp_path):
    script = tmp_path / "calls.py"
    script.write_text(CALLS)
    lines = CALLS.splitlines()
    refused = {n for n, line in enumerate(lines, 1) if line.endswith("# refused")}

    result = run_mypy(script)
    flagged = {int(n) for n in re.findall(r"^\S*calls\.py:(\d+): error", result.stdout, re.M)}
    assert flagged == refused, result.stdout + result.stderr

    namespace = {}
    for number, line in enumerate(lines, 1):
        if number in refused:
            with pytest.raises(TypeError):
                exec(line, namespace)
        else:
            exec(line, namespace)
