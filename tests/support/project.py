"""Paths into the project tree the tests run from.

A source archive leaves out the benchmarks and the docs (see sdist.exclude in
pyproject.toml) and may leave out the examples, so tests that read them skip
when the folder is missing instead of failing at collection.
"""

import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def project_dir(name):
    """ROOT / name, or a skip of the calling test (or module) when it is absent."""
    __tracebackhide__ = True  # report the skip at the test that asked
    path = ROOT / name
    if not path.is_dir():
        pytest.skip(
            f"{name}/ is not in this tree (a source archive leaves it out)",
            allow_module_level=True,
        )
    return path
