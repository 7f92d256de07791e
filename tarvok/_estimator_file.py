"""The estimators' file: the engine's weights file, followed by a record of what the
network needs around its weights (docs/weights-format.md, "Estimator files").

The weights alone fit any estimator with the same layer sizes: a ReLU classifier's
file loads into a tanh classifier or a regressor and predicts nonsense without a
word. The record (estimator kind, layer sizes, activation, output activation,
batch normalisation, skip connections and dropout and, for a classifier, its target
type and classes) lets ``load`` refuse such a file. A network with batch
normalisation keeps its running statistics in the weights file's section of saved
state, between the tensors and the record. The engine stops reading there, so
``Module.load_weights`` reads these files as it reads any other; files without the
record (written by ``Module.save_weights``, or by the estimators before it
existed) load as before.
"""

from __future__ import annotations

import json
import math
import os
import secrets
import stat
import struct
from collections.abc import Callable
from typing import Any

# The record follows the last tensor (or the saved state): these 8 bytes, the length
# of the JSON text (u64, little-endian) and the JSON text (UTF-8).
MAGIC = b"TVKMLP\x00\x01"
# The weights file's section of saved state starts with these bytes.
STATE_MAGIC = b"TVKSTATE"


def _damaged(path: str, reason: str) -> ValueError:
    return ValueError(f"{path} is not the weights file of a dense network: {reason}.")


def _tensor_shapes(path: str, f: Any, size: int, what: str) -> list[tuple[int, int]]:
    """The shapes of a count and its tensor records (u64 count, then per tensor i64
    rows, i64 cols and the float32 values), read from `f` past their values."""
    head = f.read(8)
    if len(head) < 8:
        raise _damaged(path, "it is truncated")
    (count,) = struct.unpack("<Q", head)
    # A tensor record takes at least 16 bytes, which bounds a sane count.
    if count == 0 or count % 2 or count > size // 16:
        raise _damaged(path, f"it holds {count} {what}")
    shapes = []
    for _ in range(count):
        record = f.read(16)
        if len(record) < 16:
            raise _damaged(path, "it is truncated")
        rows, cols = struct.unpack("<qq", record)
        if rows < 0 or cols < 0 or f.tell() + 4 * rows * cols > size:
            raise _damaged(path, "it is truncated")
        shapes.append((rows, cols))
        f.seek(4 * rows * cols, os.SEEK_CUR)
    return shapes


def read(path: str) -> tuple[list[int], dict[str, Any] | None, bool]:
    """The layer widths of the network stored in `path`, the estimator's record
    after its tensors (None where there is none), and whether the network has a
    batch normalisation after each hidden layer: it then keeps their running
    statistics in the file's section of saved state, and each hidden layer's
    weights and bias are followed by the normalisation's scale and shift."""
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        shapes = _tensor_shapes(
            path, f, size, "tensors, not one weight matrix and one bias per layer"
        )
        trailer = f.read(len(STATE_MAGIC))
        state: list[tuple[int, int]] = []
        if trailer == STATE_MAGIC:
            state = _tensor_shapes(
                path,
                f,
                size,
                "tensors of saved state, not the two running statistics "
                "of each batch normalisation",
            )
            trailer = b""
        trailer += f.read()
    batch_norm = bool(state)
    sizes = [shapes[0][0]]
    # Per layer: the weights and the bias, then, after each hidden layer of a network
    # with batch normalisation, the normalisation's scale and shift.
    step = 4 if batch_norm else 2
    n_hidden = len(state) // 2
    if batch_norm and len(shapes) != 4 * n_hidden + 2:
        raise _damaged(
            path,
            f"its {len(shapes)} tensors and {len(state)} of saved state are not the layers of "
            "a network with a batch normalisation after each hidden layer",
        )
    for first in range(0, len(shapes), step):
        (rows, cols), bias = shapes[first], shapes[first + 1]
        norm = shapes[first + 2 : first + 4] if batch_norm else []
        if (
            rows != sizes[-1]
            or bias != (1, cols)
            or rows == 0
            or cols == 0
            or any(shape != (1, cols) for shape in norm)
        ):
            raise _damaged(path, f"its tensor shapes {shapes} do not chain into dense layers")
        sizes.append(cols)
    if batch_norm and state != [(1, width) for width in sizes[1:-1] for _ in range(2)]:
        raise _damaged(
            path,
            f"its saved state's shapes {state} are not the running statistics of its hidden layers",
        )
    return sizes, _parse_record(path, trailer, sizes, batch_norm), batch_norm


def _parse_record(
    path: str, trailer: bytes, sizes: list[int], batch_norm: bool
) -> dict[str, Any] | None:
    # Other bytes after the tensors are ignored, as the engine ignores them.
    if not trailer.startswith(MAGIC):
        return None
    body = trailer[len(MAGIC) :]
    try:
        (length,) = struct.unpack_from("<Q", body)
        if length != len(body) - 8:
            raise ValueError("length")
        record = json.loads(body[8:].decode("utf-8"))
    # A hand-made text nested thousands deep exhausts the parser's recursion.
    except (struct.error, ValueError, RecursionError) as error:
        raise _damaged(path, "its estimator record after the weights is damaged") from error
    if not isinstance(record, dict):
        raise _damaged(path, "its estimator record does not describe its weights (not an object)")
    recorded_sizes = record.get("layer_sizes")
    if not _is_list_of(recorded_sizes, _is_int) or recorded_sizes != sizes:
        raise _damaged(
            path,
            'its estimator record does not describe its weights (its "layer_sizes" is '
            f"{_json_text(recorded_sizes)}, the weights' widths are {sizes})",
        )
    _check_fields(path, record, sizes)
    if record.get("batch_norm", False) != batch_norm:
        raise _damaged(
            path,
            f'its estimator record\'s "batch_norm" is {_json_text(record["batch_norm"])}, '
            f"but its weights {'have' if batch_norm else 'have no'} batch normalisations",
        )
    return record


# What each kind of estimator's record may hold. The loaders compare these fields
# with the estimator, so each must be one of the values a save writes: a field of
# another type or value is a damaged record, not a mismatch to report.
ACTIVATIONS = ("identity", "logistic", "tanh", "relu", "leaky_relu")
OUT_ACTIVATIONS = {"MLPClassifier": ("logistic", "softmax"), "MLPRegressor": ("identity", "exp")}
TARGET_TYPES = ("binary", "multiclass", "multilabel-indicator")


def _among(names: tuple[str, ...]) -> Callable[[Any], bool]:
    # A type test first: a list or an object is no name, and cannot be hashed.
    return lambda value: type(value) is str and value in names


def _is_int(value: Any) -> bool:
    return type(value) is int


def _is_bool(value: Any) -> bool:
    return type(value) is bool


def _is_rate(value: Any) -> bool:
    return _is_finite_number(value) and 0 <= value < 1


def _is_list_of(value: Any, test: Callable[[Any], bool]) -> bool:
    return type(value) is list and all(test(v) for v in value)


def _json_text(value: Any) -> str:
    """A recorded value as the file spells it, cut short for a message."""
    text = json.dumps(value)
    return text if len(text) <= 60 else text[:57] + "..."


def _one_of(values: tuple[str, ...]) -> str:
    quoted = [json.dumps(v) for v in values]
    return f"{', '.join(quoted[:-1])} or {quoted[-1]}"


def bad_field(path: str, field: str, value: Any, expected: str) -> ValueError:
    shown = "missing" if value is _MISSING else _json_text(value)
    return _damaged(path, f'its estimator record\'s "{field}" is {shown}, not {expected}')


_MISSING = object()


def _check_fields(path: str, record: dict[str, Any], sizes: list[int]) -> None:
    """Refuses a record whose fields are not values a save writes, or that
    contradict each other or the network's outputs."""
    n_outputs = sizes[-1]

    def field(name: str, valid: Callable[[Any], bool], expected: str) -> Any:
        value = record.get(name, _MISSING)
        if value is _MISSING or not valid(value):
            raise bad_field(path, name, value, expected)
        return value

    def optional(name: str, valid: Callable[[Any], bool], expected: str) -> None:
        # Fields that files written before them do not have.
        if name in record and not valid(record[name]):
            raise bad_field(path, name, record[name], expected)

    kind = field("estimator", _among(tuple(OUT_ACTIVATIONS)), _one_of(tuple(OUT_ACTIVATIONS)))
    field("activation", _among(ACTIVATIONS), _one_of(ACTIVATIONS))
    field("negative_slope", _is_finite_number, "a finite number")
    optional("batch_norm", _is_bool, "true or false")
    optional("residual", _is_bool, "true or false")
    n_hidden = len(sizes) - 2
    optional(
        "dropout",
        lambda v: _is_list_of(v, _is_rate) and len(v) == n_hidden,
        f"a list of {n_hidden} dropout rates in [0, 1), one per hidden layer",
    )
    out_activations = OUT_ACTIVATIONS[kind]
    out = field(
        "out_activation",
        _among(out_activations),
        f"{_one_of(out_activations)} (the output activations of an {kind})",
    )
    if kind != "MLPClassifier":
        return
    target_type = field("target_type", _among(TARGET_TYPES), _one_of(TARGET_TYPES))
    if (out == "softmax") != (target_type == "multiclass"):
        raise _damaged(
            path,
            f'its estimator record\'s "out_activation" {json.dumps(out)} does not go with its '
            f'"target_type" {json.dumps(target_type)} (softmax outputs are multiclass ones)',
        )
    # The outputs each target type makes: one logistic unit for two classes (or for
    # one class), a softmax over three or more, one logistic unit per label.
    least, most = {"binary": (1, 1), "multiclass": (3, None), "multilabel-indicator": (2, None)}[
        target_type
    ]
    if n_outputs < least or (most is not None and n_outputs > most):
        raise _damaged(
            path,
            f'its weights have {n_outputs} outputs, which a classifier of "target_type" '
            f"{json.dumps(target_type)} does not have",
        )
    classes = field(
        "classes",
        lambda v: v is None or _is_label_list(v),
        "null or a list of distinct labels of one kind (numbers, strings or booleans), "
        "in ascending order",
    )
    if classes is None:
        return
    if target_type == "multilabel-indicator":
        columns = list(range(n_outputs))
        fits, expected = same_labels(classes, columns), f"the label columns 0 to {n_outputs - 1}"
    elif target_type == "binary":
        fits, expected = len(classes) in (1, 2), "one or two labels (one logistic output)"
    else:
        fits, expected = len(classes) == n_outputs, f"{n_outputs} labels, one per output"
    if not fits:
        raise bad_field(path, "classes", classes, expected)


def _is_finite_number(value: Any) -> bool:
    if type(value) not in (int, float):
        return False
    try:
        return math.isfinite(float(value))
    except OverflowError:  # an integer beyond any float
        return False


def _label_kind(value: Any) -> str | None:
    if type(value) is bool:
        return "bool"
    if type(value) is str:
        return "str"
    if _is_finite_number(value):
        return "number"
    return None


def _is_label_list(value: Any) -> bool:
    """Whether `value` is what ``labels_for_record`` writes: the sorted, distinct
    labels of a classifier, all numbers, all strings or all booleans."""
    if type(value) is not list or not value:
        return False
    kinds = {_label_kind(v) for v in value}
    if len(kinds) != 1 or None in kinds:
        return False
    return all(a < b for a, b in zip(value, value[1:]))


def same_labels(a: list[Any], b: list[Any]) -> bool:
    """Whether two lists of labels are the same labels: booleans are not the
    numbers 0 and 1 here, as they are for ``==``."""
    return len(a) == len(b) and all(
        x == y and _label_kind(x) == _label_kind(y) for x, y in zip(a, b)
    )


def _temporary_beside(target: str, mode: int) -> str:
    """A new, empty file in `target`'s directory, created exclusively with `mode`
    (less the umask, as open() creates files)."""
    directory, name = os.path.split(target)
    while True:
        candidate = os.path.join(directory, f".{name}.{secrets.token_hex(6)}.tmp")
        try:
            fd = os.open(candidate, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
        except FileExistsError:
            continue
        os.close(fd)
        return candidate


def write(save_weights: Callable[[str], None], path: str, record: dict[str, Any]) -> None:
    """Writes the weights (through `save_weights`, the engine's writer) and then the
    record into a temporary file beside `path`'s target, and renames it into place:
    a failed save leaves an earlier file intact, as the engine's own saves do. As
    there, a file replaced keeps its permissions, and a target that is not a
    regular file (a device, a pipe) is written into rather than replaced."""
    if path.endswith(os.sep) or (os.altsep is not None and path.endswith(os.altsep)):
        raise RuntimeError(f"Cannot open file for writing: {path}")
    text = json.dumps(record, sort_keys=True).encode("utf-8")
    target = os.path.realpath(path)
    try:
        existing: os.stat_result | None = os.stat(target)
    except FileNotFoundError:
        existing = None
    regular = existing is None or stat.S_ISREG(existing.st_mode)
    mode = stat.S_IMODE(existing.st_mode) if existing is not None and regular else 0o666
    temporary = _temporary_beside(target, mode)
    try:
        if existing is not None and regular:
            os.chmod(temporary, mode)  # the umask applies to new files only
        save_weights(temporary)
        with open(temporary, "ab") as f:
            f.write(MAGIC + struct.pack("<Q", len(text)) + text)
            f.flush()
            os.fsync(f.fileno())
        if regular:
            os.replace(temporary, target)
            return
        # One open and one write, so that a reader of a pipe sees the whole file.
        with open(temporary, "rb") as f:
            content = f.read()
        with open(target, "wb") as f:
            f.write(content)
    finally:
        if os.path.exists(temporary):
            os.unlink(temporary)


def labels_for_record(classes: Any) -> list[Any] | None:
    """The classes as JSON values, or None for labels JSON cannot hold exactly (then
    only the number of classes is checked, by the shape of the last layer)."""
    values: list[Any] = list(classes.tolist())
    if not all(type(v) in (bool, int, float, str) for v in values):
        return None
    return values


def labels_text(labels: list[Any]) -> str:
    """At most ten labels, for a message."""
    shown = ", ".join(repr(v) for v in labels[:10])
    return f"[{shown}{', ...' if len(labels) > 10 else ''}]"
