"""Regenerate the type stubs of tarvok_core from the installed extension module.

    python scripts/generate_stubs.py            # rewrite src/stubs/tarvok_core.pyi
    python scripts/generate_stubs.py --check    # exit 1 if the file is out of date

pybind11-stubgen reads the signatures that pybind11 writes into the docstrings.
Its output is rewritten here where it is not valid Python or says more or less
than the module does:

* An argument bound without a name shows up as ``arg0``, ``arg1``...; pybind11
  refuses those by keyword, so they are marked positional-only with ``/``.
* A named argument that the module marks positional-only (``/`` in its
  signature, as ``Module.predict``'s ``X``) keeps the marker, which the generator
  drops when every parameter is positional-only.
* An argument whose default is None takes None, so its type gets ``| None``.
* ``JITGraph.fast_fit`` has a required ``epochs`` after the defaulted
  ``val_dataloader``, which a single Python signature cannot say. It becomes two
  overloads: everything up to ``epochs`` by position, or ``epochs`` and what
  follows by keyword.
* The generator declares an ``__all__`` that the module does not have; it is
  dropped (a star import takes the same public names either way).
* A layer called with two inputs (``AddLayer``, ``ConcatLayer``) narrows
  ``Layer``'s one-input ``forward`` and ``__call__`` on purpose (its one-input
  forward refuses at run time); those two get ``# type: ignore[override]``.

tests/packaging/test_stubs.py regenerates the stubs from the installed module and compares
them with the committed file, so the two cannot drift apart. pybind11-stubgen is
pinned in the test extra because its output format changes between releases.
"""

import argparse
import importlib
import pathlib
import re
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
STUB = ROOT / "src" / "stubs" / "tarvok_core.pyi"
MODULE = "tarvok_core"
HEADER = (
    "# Generated from the built extension by scripts/generate_stubs.py;"
    " edit that script, not this file.\n"
)

_DEF = re.compile(r"^(?P<indent>\s*)def (?P<name>\w+)\((?P<params>.*)\)(?P<rest> -> .*:)$")
_CLASS = re.compile(r"^class (?P<name>\w+)(?:\((?P<bases>.*)\))?:$")
# Layer's forward and __call__ after self: the tape and one input tensor.
_LAYER_CALL = ["Tape", "Tensor"]
_UNNAMED = re.compile(r"arg\d+$")


def split_top_level(text, separator=","):
    """Split at separators outside brackets and string literals."""
    parts, depth, quote, start = [], 0, None, 0
    for i, ch in enumerate(text):
        if quote:
            if ch == quote:
                quote = None
        elif ch in "\"'":
            quote = ch
        elif ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        elif ch == separator and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    tail = text[start:].strip()
    if tail:
        parts.append(tail)
    return parts


class Param:
    def __init__(self, text):
        head, _, default = text.partition(" = ")
        name, _, annotation = head.partition(": ")
        self.name = name.strip()
        self.annotation = annotation.strip() or None
        self.default = default.strip() or None

    def __str__(self):
        text = self.name
        if self.annotation:
            text += ": " + self.annotation
        if self.default is not None:
            text += " = " + self.default
        return text


def format_params(params, positional_only=0, keyword_only_from=None):
    items = []
    for i, param in enumerate(params):
        if keyword_only_from is not None and i == keyword_only_from:
            items.append("*")
        items.append(str(param))
        if i + 1 == positional_only:
            items.append("/")
    return ", ".join(items)


def positional_only_counts(module):
    """{(class name or None, function name): parameters before the ``/``} for every
    function of `module` whose own signature marks parameters positional-only."""
    counts = {}
    owners = [(None, module)] + [
        (name, value) for name, value in vars(module).items() if isinstance(value, type)
    ]
    for owner, namespace in owners:
        for name, value in vars(namespace).items():
            doc = getattr(value, "__doc__", None)
            if not isinstance(doc, str):
                continue
            # The signature lines, one per overload ("2. name(...)" when overloaded).
            for line in doc.splitlines():
                signature = re.match(rf"(?:\d+\. )?{re.escape(name)}\((.*)\) -> ", line)
                if signature:
                    params = split_top_level(signature.group(1))
                    if "/" in params:
                        counts[(owner, name)] = params.index("/")
    return counts


def rewrite_def(match, docstring_lines, positional_only=0, in_layer=False):
    """The lines that replace one `def` line (and, for overloads, its body);
    `positional_only` is the number of leading parameters to mark positional-only,
    `in_layer` whether the def is a method of a class derived from Layer."""
    indent, name, rest = match.group("indent"), match.group("name"), match.group("rest")
    params = [Param(p) for p in split_top_level(match.group("params"))]
    narrows = [p.annotation for p in params[1:]] != _LAYER_CALL
    if in_layer and name in ("forward", "__call__") and narrows:
        rest += "  # type: ignore[override]"

    for param in params:
        if (
            param.default == "None"
            and param.annotation
            and "None" not in split_top_level(param.annotation, "|")
        ):
            param.annotation += " | None"

    unnamed = [i for i, p in enumerate(params) if _UNNAMED.match(p.name)]
    positional_only = max(positional_only, unnamed[-1] + 1 if unnamed else 0)

    first_default = next((i for i, p in enumerate(params) if p.default is not None), None)
    late_required = [
        i
        for i, p in enumerate(params)
        if p.default is None and first_default is not None and i > first_default
    ]
    if not late_required:
        return [
            indent + f"def {name}({format_params(params, positional_only)}){rest}",
            *docstring_lines,
        ]

    # A required argument after defaulted ones: either every argument up to the
    # last such one comes by position, or that one and all that follow by keyword.
    last_required = late_required[-1]
    by_position = [Param(str(p)) for p in params]
    for param in by_position[:last_required]:
        param.default = None
    by_keyword = [Param(str(p)) for p in params]
    lines = []
    for variant, keyword_from in ((by_position, None), (by_keyword, late_required[0])):
        lines.append(indent + "@typing.overload")
        lines.append(
            indent + f"def {name}({format_params(variant, positional_only, keyword_from)}){rest}"
        )
        lines.extend(docstring_lines)
    return lines


def postprocess(text, positional_only=None):
    """The stub `text` rewritten; `positional_only` as positional_only_counts gives it."""
    positional_only = positional_only or {}
    lines = text.splitlines()
    out = [HEADER.rstrip("\n")]
    owner = None
    i = 0
    in_layer = False
    while i < len(lines):
        if lines[i].startswith("__all__"):
            i += 1
            continue
        declared = _CLASS.match(lines[i])
        if declared:
            owner = declared.group("name")
        if declared or (lines[i] and not lines[i][0].isspace()):
            bases = declared.group("bases") if declared else None
            in_layer = bases is not None and "Layer" in split_top_level(bases)
        match = _DEF.match(lines[i])
        if not match:
            out.append(lines[i])
            i += 1
            continue
        if not match.group("indent"):
            owner = None
        # The body of a stub function is either `...` or a docstring.
        body_start = i + 1
        end = body_start + 1
        if lines[body_start].strip() == '"""':
            end = body_start + 1
            while lines[end].strip() != '"""':
                end += 1
            end += 1
        marked = positional_only.get((owner, match.group("name")), 0)
        out.extend(rewrite_def(match, lines[body_start:end], marked, in_layer))
        i = end
    return "\n".join(out) + "\n"


def generate():
    """The post-processed stub text for the importable tarvok_core module."""
    with tempfile.TemporaryDirectory() as scratch:
        subprocess.run(
            [sys.executable, "-m", "pybind11_stubgen", "--exit-code", "-o", scratch, MODULE],
            check=True,
            capture_output=True,
            text=True,
        )
        raw = (pathlib.Path(scratch) / (MODULE + ".pyi")).read_text(encoding="utf-8")
    return postprocess(raw, positional_only_counts(importlib.import_module(MODULE)))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--check", action="store_true", help="compare with the committed stub instead of writing it"
    )
    args = parser.parse_args(argv)
    text = generate()
    if args.check:
        current = STUB.read_text(encoding="utf-8") if STUB.exists() else ""
        if current != text:
            print(f"{STUB} is out of date: run python scripts/generate_stubs.py")
            return 1
        return 0
    STUB.parent.mkdir(exist_ok=True)
    STUB.write_text(text, encoding="utf-8")
    print("wrote", STUB)
    return 0


if __name__ == "__main__":
    sys.exit(main())
