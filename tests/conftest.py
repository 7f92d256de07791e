"""Fixtures shared by every test folder.

The test folders are not packages (an installed distribution already claims the
top-level name `tests`), so each test module is imported by its own name, which
must stay unique across folders, and the shared helpers are found through this
directory on sys.path as the `support` package.
"""

import pathlib
import sys

_HERE = str(pathlib.Path(__file__).resolve().parent)
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)

import pytest  # noqa: E402
from support.models import Sequential, dense  # noqa: E402

import tarvok_core as tc  # noqa: E402


@pytest.fixture
def tape():
    return tc.Tape()


@pytest.fixture
def mlp():
    """2 -> 3 -> ReLU -> 1 with hand-picked weights; its layers are mlp.layers."""
    return Sequential(
        dense([[1.0, -1.0, 0.5], [2.0, 0.0, -3.0]], [[0.5, 1.0, 0.0]]),
        tc.ReLULayer(),
        dense([[1.0], [2.0], [-1.0]], [[0.25]]),
    )
