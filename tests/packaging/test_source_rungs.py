"""The native sources are rungs of a stack: a file includes only its own rung
and those below, so an include that climbs (a kernel reaching for a tensor, a
layer for a runtime) is caught here rather than in review."""

import re

import pytest
from support.project import project_dir

# Lowest first; folders on one rung share a number.
RUNGS = {
    "kernels": 0,
    "autograd": 1,
    "layers": 2,
    "core/models": 3,
    "core/objectives": 4,
    "core/optimizers": 4,
    "core/data": 4,
    "core/lowering": 5,
    "core/training": 6,
    "core/inference": 6,
    "bindings": 7,
}


def rung_of(path):
    for folder in sorted(RUNGS, key=len, reverse=True):
        if path.startswith(folder + "/"):
            return folder
    return None


def climbing_includes(sources):
    """(file, include) for every include of a higher rung, over {path: text}."""
    found = []
    for path, text in sources.items():
        own = rung_of(path)
        for included in re.findall(r'#include "([^"]+)"', text):
            other = rung_of(included)
            if own and other and RUNGS[other] > RUNGS[own]:
                found.append((path, included))
    return found


def test_no_include_climbs_a_rung():
    src = project_dir("src")
    sources = {
        str(f.relative_to(src)): f.read_text() for f in src.rglob("*") if f.suffix in (".h", ".cpp")
    }
    assert set(map(rung_of, sources)) - {None} == set(RUNGS)
    assert climbing_includes(sources) == []


@pytest.mark.parametrize(
    "path, include, climbs",
    [
        ("layers/dense_layer.cpp", "core/data/data_loader.h", True),
        ("kernels/join.cpp", "autograd/tensor.h", True),
        ("core/training/jit_graph.cpp", "core/inference/inference_graph.h", False),
        ("bindings/register_data.cpp", "kernels/engine_rng.h", False),
    ],
)
def test_the_check_tells_a_climb_from_a_step_down(path, include, climbs):
    assert bool(climbing_includes({path: f'#include "{include}"\n'})) == climbs
