"""The estimators' file: the engine's weights file, followed by a record of what the
network needs around its weights (docs/weights-format.md, "Estimator files").

The weights alone fit any estimator with the same layer sizes: a ReLU classifier's
file loads into a tanh classifier or a regressor and predicts nonsense without a
word. The record (estimator kind, layer sizes, activation, output activation and,
for a classifier, its target type and classes) lets ``load`` refuse such a file.
The engine stops reading at the last tensor record, so ``Module.load_weights``
reads these files as it reads any other; files without the record (written by
``Module.save_weights``, or by the estimators before it existed) load as before.
"""

from __future__ import annotations

import json
import os
import secrets
import stat
import struct
from collections.abc import Callable
from typing import Any

# The record follows the last tensor: these 8 bytes, the length of the JSON text
# (u64, little-endian) and the JSON text (UTF-8).
MAGIC = b"TVKMLP\x00\x01"


def _damaged(path: str, reason: str) -> ValueError:
    return ValueError(f"{path} is not the weights file of a dense network: {reason}.")


def read(path: str) -> tuple[list[int], dict[str, Any] | None]:
    """The layer widths of the dense network stored in `path` (u64 count, then per
    tensor i64 rows, i64 cols and the float32 values), and the estimator's record
    after the tensors, or None where there is none."""
    shapes: list[tuple[int, int]] = []
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        head = f.read(8)
        if len(head) < 8:
            raise _damaged(path, "it is truncated")
        (count,) = struct.unpack("<Q", head)
        # A tensor record takes at least 16 bytes, which bounds a sane count.
        if count == 0 or count % 2 or count > size // 16:
            raise _damaged(
                path, f"it holds {count} tensors, not one weight matrix and one bias per layer"
            )
        for _ in range(count):
            record = f.read(16)
            if len(record) < 16:
                raise _damaged(path, "it is truncated")
            rows, cols = struct.unpack("<qq", record)
            if rows < 0 or cols < 0 or f.tell() + 4 * rows * cols > size:
                raise _damaged(path, "it is truncated")
            shapes.append((rows, cols))
            f.seek(4 * rows * cols, os.SEEK_CUR)
        trailer = f.read()
    sizes = [shapes[0][0]]
    for (rows, cols), bias in zip(shapes[0::2], shapes[1::2]):
        if rows != sizes[-1] or bias != (1, cols) or rows == 0 or cols == 0:
            raise _damaged(path, f"its tensor shapes {shapes} do not chain into dense layers")
        sizes.append(cols)
    return sizes, _parse_record(path, trailer, sizes)


def _parse_record(path: str, trailer: bytes, sizes: list[int]) -> dict[str, Any] | None:
    # Other bytes after the tensors are ignored, as the engine ignores them.
    if not trailer.startswith(MAGIC):
        return None
    body = trailer[len(MAGIC) :]
    try:
        (length,) = struct.unpack_from("<Q", body)
        if length != len(body) - 8:
            raise ValueError("length")
        record = json.loads(body[8:].decode("utf-8"))
    except (struct.error, ValueError) as error:
        raise _damaged(path, "its estimator record after the weights is damaged") from error
    if not isinstance(record, dict) or record.get("layer_sizes") != sizes:
        raise _damaged(path, "its estimator record does not describe its weights")
    return record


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
