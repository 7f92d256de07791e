"""The type stubs describe the built module exactly, and the installed package ships them."""

import pathlib
import runpy

import pytest
from support.project import ROOT

import tarvok
import tarvok_core as tc

STUB = ROOT / "src" / "stubs" / "tarvok_core.pyi"


def test_stubs_match_the_installed_module():
    pytest.importorskip(
        "pybind11_stubgen", reason="pybind11-stubgen is not installed (pip install '.[test]')"
    )
    generate = runpy.run_path(str(ROOT / "scripts" / "generate_stubs.py"))["generate"]
    # On a difference, run scripts/generate_stubs.py and review the change.
    assert generate() == STUB.read_text(encoding="utf-8")


@pytest.mark.parametrize(
    "installed, source",
    [
        # mypy reads a top-level extension module's types from a "-stubs" package.
        (pathlib.Path(tc.__file__).parent / "tarvok_core-stubs" / "__init__.pyi", STUB),
        (pathlib.Path(tarvok.__file__).parent / "py.typed", ROOT / "tarvok" / "py.typed"),
    ],
    ids=["tarvok_core-stubs", "tarvok-py.typed"],
)
def test_installed_package_ships_the_typing_files(installed, source):
    assert installed.read_bytes() == source.read_bytes()
