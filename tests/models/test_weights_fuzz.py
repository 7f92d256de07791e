"""Weights files that are damaged, hostile or not regular files at all.

Every load either succeeds (on a valid file) or fails with a RuntimeError or a
TypeError; it never crashes, never hangs, never allocates what the file claims,
and never leaves a tensor half written. A save killed part-way leaves the earlier
file whole.
"""

import contextlib
import os
import re
import signal
import stat
import struct
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from support.process import run_python
from support.weights import encode

import tarvok_core as tc

SUBPROCESS_TIMEOUT = 120

# The messages a refused load may carry (the first and last are followed by the path).
LOAD_FAILURES = (
    "Cannot open file for reading: ",
    "Parameter count mismatch in saved weights.",
    "Tensor shape mismatch in saved weights.",
    "Saved weights file is truncated: ",
)

# dense(2, 2) then dense(2, 1): the file has records at 8, 40, 64, 88 and is 108 bytes.
SHAPES = [(2, 2), (1, 2), (2, 1), (1, 1)]
MODEL_VALUES = [np.full(s, -7.25 - k, np.float32) for k, s in enumerate(SHAPES)]
FILE_VALUES = [
    (np.arange(s[0] * s[1], dtype=np.float32).reshape(s) + 10 * k + 0.5)
    for k, s in enumerate(SHAPES)
]


VALID = encode(FILE_VALUES)
RECORD_OFFSETS = [8, 40, 64, 88]


def make_model():
    model = tc.Module()
    for n_in, n_out in [(2, 2), (2, 1)]:
        model.add_module(tc.DenseLayer(n_in, n_out))
    for p, v in zip(model.parameters(), MODEL_VALUES):
        p.data = v
    return model


def bits(model):
    return [p.data.view(np.uint32).copy() for p in model.parameters()]


def loadable_records(raw):
    """What a correct loader may put into each tensor: the record's values when
    the count and every header up to that record match the model and the record
    is complete, else None. Also whether the whole file is valid."""
    result = [None] * len(SHAPES)
    if len(raw) < 8 or struct.unpack_from("<Q", raw, 0)[0] != len(SHAPES):
        return result, False
    offset = 8
    for k, shape in enumerate(SHAPES):
        end = offset + 16 + 4 * shape[0] * shape[1]
        if len(raw) < offset + 16 or struct.unpack_from("<qq", raw, offset) != shape:
            return result, False
        if len(raw) < end:
            return result, False
        values = np.frombuffer(raw[offset + 16 : end], dtype="<f4").reshape(shape)
        result[k] = values.view(np.uint32)
        offset = end
    return result, True


def load_and_check(model, raw, load):
    """Loads `raw` through `load(model, raw)` and checks the outcome against what
    the bytes allow."""
    before = bits(model)
    try:
        load(model, raw)
    except RuntimeError as exc:
        refused = str(exc)
    else:
        refused = None
    after = bits(model)
    records, valid = loadable_records(raw)
    if refused is not None:
        assert refused.startswith(LOAD_FAILURES), refused
        assert not valid, "a valid file was refused: " + refused
        for k, (a, b, r) in enumerate(zip(after, before, records)):
            # Each tensor holds either its old values or the file's, never a mix.
            assert np.array_equal(a, b) or (r is not None and np.array_equal(a, r)), k
    else:
        assert valid, "an invalid file was accepted"
        for a, r in zip(after, records):
            assert np.array_equal(a, r)


@pytest.fixture(scope="module")
def work_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("weights")


def from_file(directory):
    path = str(directory / "w.tvk")

    def load(model, raw):
        with open(path, "wb") as f:
            f.write(raw)
        model.load_weights(path)

    return load


def from_pipe(model, raw):
    # Not a regular file, so the loader cannot learn the size up front. The writer
    # is closed before loading, so a read past the end sees end of file, not a wait.
    r, w = os.pipe()
    try:
        os.write(w, raw)
        os.close(w)
        w = -1
        model.load_weights(f"/proc/self/fd/{r}")
    finally:
        os.close(r)
        if w >= 0:
            os.close(w)


@pytest.mark.parametrize("source", ["file", "pipe"])
def test_truncation_at_every_offset(work_dir, source):
    load = from_file(work_dir) if source == "file" else from_pipe
    for cut in range(len(VALID) + 1):
        load_and_check(make_model(), VALID[:cut], load)


mutations = st.tuples(
    st.lists(st.tuples(st.integers(0, len(VALID) - 1), st.integers(0, 255)), max_size=4),
    st.one_of(st.none(), st.integers(0, len(VALID))),
    st.binary(max_size=24),
)


@settings(max_examples=150, deadline=None, database=None)
@given(mutation=mutations)
def test_mutated_file_loads_whole_or_is_refused(work_dir, mutation):
    flips, cut, tail = mutation
    raw = bytearray(VALID)
    for index, value in flips:
        raw[index] = value
    raw = bytes(raw[:cut] if cut is not None else raw) + tail
    load_and_check(make_model(), raw, from_file(work_dir))
    load_and_check(make_model(), raw, from_pipe)


HUGE_COUNTS = [0, 2**62, 2**63 - 1, 2**64 - 1]
HUGE_EXTENTS = [-1, 0, 2**62, 2**63 - 1, -(2**63)]


def _field_cases():
    for value in HUGE_COUNTS:
        yield pytest.param(0, "<Q", value, id=f"count={value}")
    for record in (0, 3):
        for which, delta in (("rows", 0), ("cols", 8)):
            for value in HUGE_EXTENTS:
                yield pytest.param(
                    RECORD_OFFSETS[record] + delta,
                    "<q",
                    value,
                    id=f"record{record}.{which}={value}",
                )


@pytest.mark.parametrize("offset, fmt, value", list(_field_cases()))
@pytest.mark.parametrize("source", ["file", "pipe"])
def test_extreme_counts_and_extents_are_refused(work_dir, source, offset, fmt, value):
    raw = bytearray(VALID)
    struct.pack_into(fmt, raw, offset, value)
    load_and_check(make_model(), bytes(raw), from_file(work_dir) if source == "file" else from_pipe)


_CLAIMS_IN_A_SUBPROCESS = """
    import json, os, resource, struct, sys
    import numpy as np
    import tarvok_core as tc

    directory = sys.argv[1]
    model = tc.Module()
    model.add_module(tc.DenseLayer(2, 2))
    valid = struct.pack("<Q", 2) + struct.pack("<qq", 2, 2) + bytes(16) + \\
        struct.pack("<qq", 1, 2) + bytes(8)

    def claim(rows, cols):
        return struct.pack("<Qqq", 2, rows, cols) + bytes(64)

    files = {
        # 2**28 x 1 floats is 1 GiB: an allocation that would succeed if attempted.
        "rows=2**28": claim(2 ** 28, 1),
        "rows=2**62": claim(2 ** 62, 2),
        "cols=2**62": claim(2, 2 ** 62),
        "count=2**62": struct.pack("<Q", 2 ** 62) + valid[8:],
    }

    def via_file(name, raw):
        path = os.path.join(directory, name)
        with open(path, "wb") as f:
            f.write(raw)
        return path

    def via_pipe(name, raw):
        r, w = os.pipe()
        os.write(w, raw)
        os.close(w)
        return "/proc/self/fd/%d" % r

    outcomes = {}
    start = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for name, raw in sorted(files.items()):
        for how, make_path in (("file", via_file), ("pipe", via_pipe)):
            try:
                model.load_weights(make_path(name, raw))
                outcomes[how + ":" + name] = "loaded"
            except Exception as exc:
                outcomes[how + ":" + name] = type(exc).__name__
    # ru_maxrss is in kilobytes on Linux.
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - start
    devices = {}
    for path, empty_model in (("/dev/zero", False), ("/dev/zero", True), ("/dev/null", False)):
        m = tc.Module() if empty_model else model
        try:
            m.load_weights(path)
            devices[path + (" (no parameters)" if empty_model else "")] = "loaded"
        except Exception as exc:
            devices[path + (" (no parameters)" if empty_model else "")] = type(exc).__name__
    print(json.dumps({"outcomes": outcomes, "grown_kb": grown, "devices": devices}))
"""


@pytest.fixture(scope="module")
def claims_report(work_dir):
    return run_python(_CLAIMS_IN_A_SUBPROCESS, work_dir, timeout=SUBPROCESS_TIMEOUT)


def test_huge_claims_allocate_nothing(claims_report):
    assert set(claims_report["outcomes"].values()) == {"RuntimeError"}, claims_report
    assert claims_report["grown_kb"] < 64 * 1024, claims_report


def test_device_files_load_without_hanging(claims_report):
    # /dev/zero reads as a count of 0 followed by endless zeros, /dev/null as empty.
    assert claims_report["devices"] == {
        "/dev/zero": "RuntimeError",
        "/dev/zero (no parameters)": "loaded",
        "/dev/null": "RuntimeError",
    }


# --- odd paths ----------------------------------------------------------------


def small_model(value):
    model = tc.Module()
    layer = model.add_module(tc.DenseLayer(2, 2))
    for p in layer.parameters():
        p.data = np.full(p.data.shape, value, np.float32)
    return model


def values_in(path):
    model = small_model(0.0)
    model.load_weights(path)
    return [float(x) for p in model.parameters() for x in p.data.ravel()]


INVALID_UTF8 = os.fsdecode(b"w\xff.tvk")  # a str holding a lone surrogate


@pytest.mark.parametrize("method", ["save_weights", "load_weights"])
def test_name_that_is_not_utf8_text_is_a_type_error(tmp_path, method):
    path = os.path.join(str(tmp_path), INVALID_UTF8)
    with pytest.raises(TypeError):
        getattr(small_model(1.0), method)(path)
    assert os.listdir(str(tmp_path)) == []


def test_bytes_path_is_used_byte_for_byte(tmp_path):
    path = os.path.join(os.fsencode(str(tmp_path)), b"w\xff.tvk")
    small_model(2.5).save_weights(path)
    assert os.listdir(os.fsencode(str(tmp_path))) == [b"w\xff.tvk"]
    model = small_model(0.0)
    model.load_weights(path)
    assert all(np.all(p.data == 2.5) for p in model.parameters())


def test_embedded_nul_does_not_cut_the_path_short(tmp_path):
    # Taken as a C string, "w.tvk\0x" would quietly name "w.tvk".
    short = str(tmp_path / "w.tvk")
    with pytest.raises((RuntimeError, TypeError, ValueError)):
        small_model(1.0).save_weights(short + "\0x")
    assert os.listdir(str(tmp_path)) == []

    small_model(1.0).save_weights(short)
    model = small_model(3.0)
    with pytest.raises((RuntimeError, TypeError, ValueError)):
        model.load_weights(short + "\0x")
    assert all(np.all(p.data == 3.0) for p in model.parameters())


def test_empty_path_is_refused_without_leaving_files(tmp_path, monkeypatch):
    monkeypatch.chdir(str(tmp_path))
    with pytest.raises(RuntimeError) as excinfo:
        small_model(1.0).save_weights("")
    assert str(excinfo.value) == "Cannot open file for writing: "
    assert os.listdir(".") == []


def test_save_through_a_symlink_writes_its_target(tmp_path):
    target = tmp_path / "target.tvk"
    small_model(1.0).save_weights(str(target))
    link = tmp_path / "link.tvk"
    os.symlink("target.tvk", str(link))
    small_model(4.0).save_weights(str(link))
    assert os.path.islink(str(link)), "the link was replaced by a regular file"
    assert values_in(str(target)) == [4.0] * 6


def test_save_keeps_the_permissions_of_an_existing_file(tmp_path):
    path = str(tmp_path / "private.tvk")
    small_model(1.0).save_weights(path)
    os.chmod(path, 0o600)
    small_model(2.0).save_weights(path)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert values_in(path) == [2.0] * 6


def test_save_to_a_character_device_keeps_the_device(tmp_path):
    # A private node for the same device as /dev/zero, so that a save that
    # replaced the node could not damage the system's own.
    node = str(tmp_path / "zero")
    try:
        os.mknod(node, stat.S_IFCHR | 0o666, os.makedev(1, 5))
    except (PermissionError, OSError) as exc:
        pytest.skip(f"cannot create a device node here: {exc}")
    with contextlib.suppress(RuntimeError):  # refusing is acceptable; replacing the node is not
        small_model(1.0).save_weights(node)
    mode = os.lstat(node).st_mode
    assert stat.S_ISCHR(mode), "the device node became " + stat.filemode(mode)
    assert os.listdir(str(tmp_path)) == ["zero"]


# --- a save killed part-way ---------------------------------------------------

_SAVE_FOREVER = """
    import sys
    import tarvok_core as tc

    model = tc.Module()
    layer = model.add_module(tc.DenseLayer(1024, 1024))  # 4 MiB of weights
    weights, bias = layer.parameters()
    i = 0
    while True:
        weights.data[...] = i
        bias.data[...] = i
        model.save_weights(sys.argv[1])
        print(i, flush=True)
        i += 1
"""


@pytest.fixture(scope="module")
def killed_save(tmp_path_factory):
    directory = tmp_path_factory.mktemp("killed")
    path = str(directory / "w.tvk")
    proc = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(_SAVE_FOREVER), path],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
    )
    guard = threading.Timer(SUBPROCESS_TIMEOUT, proc.kill)
    guard.start()
    try:
        first = proc.stdout.readline()
        assert first.strip() == "0", proc.stderr.read()
        # Aim the kill at a save in progress: one shows as a second directory entry
        # when the engine writes beside the target; otherwise any moment will do,
        # since the loop does little else.
        deadline = time.monotonic() + 2.0
        while time.monotonic() < deadline and len(os.listdir(str(directory))) < 2:
            time.sleep(0.0005)
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(SUBPROCESS_TIMEOUT)
        completed = [int(line) for line in [first, *proc.stdout.read().split()]]
    finally:
        guard.cancel()
        proc.stdout.close()
        proc.stderr.close()
    return {
        "path": path,
        "last_completed": completed[-1],
        "entries": sorted(os.listdir(str(directory))),
    }


def test_killed_save_leaves_the_earlier_file_loadable(killed_save):
    model = tc.Module()
    layer = model.add_module(tc.DenseLayer(1024, 1024))
    model.load_weights(killed_save["path"])
    weights, bias = layer.get_weights(), layer.get_bias()
    value = weights[0, 0]
    # One complete save: every value the same, from a save that finished or was
    # finishing when the process died.
    assert np.all(weights == value) and np.all(bias == value)
    assert 0 <= value <= killed_save["last_completed"] + 1


def test_killed_save_leaves_no_partial_files(killed_save):
    # Values go to an unnamed file that gets a name only once it is complete and
    # synced, for the instant before it is renamed over the target. A kill in that
    # instant (the moment this fixture aims at) leaves that complete copy beside the
    # target; a partial file never shows.
    entries = killed_save["entries"]
    assert "w.tvk" in entries
    strays = [name for name in entries if name != "w.tvk"]
    assert all(re.fullmatch(r"w\.tvk\.tmp-\d+-\d+", name) for name in strays), entries
    for name in strays:
        model = tc.Module()
        layer = model.add_module(tc.DenseLayer(1024, 1024))
        model.load_weights(os.path.join(os.path.dirname(killed_save["path"]), name))
        weights, bias = layer.get_weights(), layer.get_bias()
        # The save that was in progress, whole.
        assert np.all(weights == killed_save["last_completed"] + 1)
        assert np.all(bias == killed_save["last_completed"] + 1)
