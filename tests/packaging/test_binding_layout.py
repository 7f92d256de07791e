"""Each class's Python surface is bound in one file of src/bindings.

A class registered in one file and given more methods in another (taken back out of
the module, or bound through a second class handle) has its surface in two places,
and the second can drift from the class's own rung. These tests read the binding
sources; the surface itself is pinned by tests/models/test_module_surface.py.
"""

import re

import pytest
from support.project import project_dir

import tarvok_core as tc

BINDINGS = project_dir("src") / "bindings"

# py::class_<...>(m, "Name", ...) and py::classh<...> name(m, "Name", ...).
REGISTRATION = re.compile(r"py::class[_h]<[^;{]*?>\s*\w*\s*\(\s*m\s*,\s*\"(\w+)\"")

# The ways of adding to a class registered elsewhere: taking it back out of the
# module, wrapping an existing type object in a class handle, or setting an attribute
# on it directly.
REOPENING = {
    "a class taken from the module": re.compile(r"\bm\.attr\(\s*\"([A-Z]\w*)\"\s*\)"),
    "a class handle around an existing type": re.compile(r"reinterpret_borrow<\s*py::class_"),
    "an attribute set on a type": re.compile(r"\bpy::setattr\("),
}


def sources():
    return {path.name: path.read_text(encoding="utf-8") for path in sorted(BINDINGS.glob("*.cpp"))}


def registering_files():
    found = {}
    for name, text in sources().items():
        for cls in REGISTRATION.findall(text):
            found.setdefault(cls, []).append(name)
    return found


def test_every_class_is_registered_in_one_file():
    found = registering_files()
    classes = [name for name, value in tc.__dict__.items() if isinstance(value, type)]
    assert {cls: found.get(cls, []) for cls in classes if len(found.get(cls, [])) != 1} == {}


@pytest.mark.parametrize("kind", sorted(REOPENING))
def test_no_file_adds_to_a_class_registered_elsewhere(kind):
    found = [
        f"{name}: {match.group(0)}"
        for name, text in sources().items()
        for match in REOPENING[kind].finditer(text)
    ]
    assert not found, f"{kind}: {found}"


def test_the_source_map_names_every_registration_file():
    development = project_dir("docs") / "development.md"
    text = development.read_text(encoding="utf-8")
    named = set(re.findall(r"`(register_\w+\.cpp)`", text))
    assert named == {name for name in sources() if name.startswith("register_")}
