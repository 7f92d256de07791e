"""The weights file: its byte layout, round trips, refused loads, and saves
that fail without losing an earlier file."""

import os
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from support.models import Sequential
from support.process import run_python
from support.weights import assert_bits_equal, encode, snapshot

import tarvok_core as tc

TRUNCATED = "Saved weights file is truncated: "


def dense(input_dim, output_dim, start=0.0):
    """A dense layer whose values count up from `start` in steps of 0.25."""
    layer = tc.DenseLayer(input_dim, output_dim)
    w, b = layer.parameters()
    n = input_dim * output_dim
    w.data = (start + 0.25 * np.arange(n, dtype=np.float32)).reshape(input_dim, output_dim)
    b.data = (start - 1.0 - 0.25 * np.arange(output_dim, dtype=np.float32)).reshape(1, -1)
    return layer


def module(*layers):
    m = tc.Module()
    for layer in layers:
        m.add_module(layer)
    return m


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


# --- layout -----------------------------------------------------------------


def test_byte_layout_of_one_dense_layer(tmp_path):
    model = module(dense(3, 2))
    path = str(tmp_path / "model.tvk")
    model.save_weights(path)
    raw = read(path)
    # 8 (count) + 16 + 3*2*4 (weights) + 16 + 1*2*4 (bias) = 72 bytes.
    assert len(raw) == 72
    assert struct.unpack_from("<Q", raw, 0) == (2,)
    assert struct.unpack_from("<qq", raw, 8) == (3, 2)
    # Weights 0, 0.25, ..., 1.25 row by row: [[0, .25], [.5, .75], [1, 1.25]].
    assert struct.unpack_from("<6f", raw, 24) == (0.0, 0.25, 0.5, 0.75, 1.0, 1.25)
    assert struct.unpack_from("<qq", raw, 48) == (1, 2)
    # Bias -1 - 0.25*j: [-1, -1.25].
    assert struct.unpack_from("<2f", raw, 64) == (-1.0, -1.25)


def test_model_without_parameters_writes_only_a_zero_count(tmp_path):
    path = str(tmp_path / "empty.tvk")
    module(tc.ReLULayer()).save_weights(path)
    assert read(path) == struct.pack("<Q", 0)
    module().load_weights(path)  # nothing to load, nothing to refuse


def test_file_records_follow_the_parameter_order(tmp_path):
    # Nested modules and activations between dense layers.
    first, inner_dense, last = dense(2, 3, start=1.0), dense(3, 4, start=-2.0), dense(4, 1, 0.5)
    inner = module(inner_dense, tc.LeakyReLULayer())
    net = module(first, tc.ReLULayer(), inner, last)
    path = str(tmp_path / "net.tvk")
    net.save_weights(path)
    expected = [
        first.get_weights(),
        first.get_bias(),
        inner_dense.get_weights(),
        inner_dense.get_bias(),
        last.get_weights(),
        last.get_bias(),
    ]
    assert read(path) == encode(expected)


def test_saving_over_a_longer_file_leaves_no_stale_bytes(tmp_path):
    path = str(tmp_path / "w.tvk")
    module(dense(20, 20)).save_weights(path)
    small = module(dense(1, 1))
    small.save_weights(path)
    assert read(path) == encode(snapshot(small))


def test_save_leaves_no_temporary_files(tmp_path):
    module(dense(2, 2)).save_weights(str(tmp_path / "w.tvk"))
    assert os.listdir(str(tmp_path)) == ["w.tvk"]


# --- round trip -------------------------------------------------------------


def test_save_modify_load_restores_every_bit(tmp_path):
    model = module(dense(3, 4), tc.ReLULayer(), dense(4, 2))
    w = model.parameters()[0]
    # Values whose bits a lossy path would change: a NaN with a payload,
    # both zeros, infinities and the smallest subnormal.
    w.data.view(np.uint32)[0, :] = [0x7FC01234, 0x80000000, 0x7F800000, 0x00000001]
    w.data[1, 0] = -np.inf
    model.parameters()[1].requires_grad = False  # saved all the same
    saved = snapshot(model)
    path = str(tmp_path / "w.tvk")
    model.save_weights(path)

    for p in model.parameters():
        p.data[:] = 123.0
        p.grad = np.full(p.data.shape, 5.0, dtype=np.float32)
    model.load_weights(filepath=path)

    assert_bits_equal(snapshot(model), saved)
    # Only values are loaded: gradients and flags stay as they were.
    for p in model.parameters():
        assert np.all(p.grad == 5.0)
    assert [p.requires_grad for p in model.parameters()] == [True, False, True, True]


def test_path_is_used_as_given_including_non_ascii(tmp_path):
    path = str(tmp_path / "gewichte-\u00e4\u00f8.tvk")
    a = module(dense(2, 2, start=3.0))
    a.save_weights(path)
    b = module(dense(2, 2))
    b.load_weights(path)
    assert_bits_equal(snapshot(b), snapshot(a))


def test_bytes_after_the_last_record_are_ignored(tmp_path):
    source = module(dense(2, 3, start=1.0))
    path = str(tmp_path / "w.tvk")
    write(path, encode(snapshot(source)) + b"trailing junk")
    target = module(dense(2, 3))
    target.load_weights(path)
    assert_bits_equal(snapshot(target), snapshot(source))


def _with_state(start):
    """dense(3, 2) then a batch norm whose running statistics one training-mode
    forward pass has moved off their start; all values differ with `start`."""
    norm = tc.BatchNormLayer(2, momentum=0.5)
    scale, shift = norm.parameters()
    scale.data = np.array([[start, 2.0 * start]], np.float32)
    shift.data = np.array([[-start, 0.5]], np.float32)
    model = Sequential(dense(3, 2, start=start), norm)
    rows = start + np.arange(12, dtype=np.float32).reshape(4, 3) ** 2
    tape = tc.Tape()
    model(tape, tape.push_tensor(rows, requires_grad=False))
    return model, norm


def _state(norm):
    return [norm.running_mean, norm.running_var]


def test_state_follows_the_parameters_in_its_own_section(tmp_path):
    model, norm = _with_state(1.0)
    path = str(tmp_path / "w.tvk")
    model.save_weights(path)
    parameters = snapshot(model)  # weights, bias, scale, shift: never the statistics
    assert [a.shape for a in parameters] == [(3, 2), (1, 2), (1, 2), (1, 2)]
    assert read(path) == encode(parameters) + b"TVKSTATE" + encode(_state(norm))

    fresh, fresh_norm = _with_state(7.0)
    fresh.load_weights(path)
    assert_bits_equal(snapshot(fresh), parameters)
    assert_bits_equal(_state(fresh_norm), _state(norm))
    X = np.linspace(-2.0, 3.0, 15, dtype=np.float32).reshape(5, 3)
    np.testing.assert_array_equal(fresh.predict(X), model.predict(X))


@pytest.mark.parametrize(
    "tail, message",
    [
        (b"", "The weights file holds no saved state, but the model keeps 2 tensors of it"),
        (b"TVKSTATE" + encode([np.ones((1, 2), np.float32)]), "State count mismatch"),
        (
            b"TVKSTATE" + encode([np.ones((1, 2), np.float32), np.ones((2, 1), np.float32)]),
            "Tensor shape mismatch",
        ),
    ],
    ids=["no-section", "count", "shape"],
)
def test_a_file_whose_state_does_not_fit_changes_nothing(tmp_path, tail, message):
    model, norm = _with_state(1.0)
    before, state = snapshot(model), _state(norm)
    path = str(tmp_path / "w.tvk")
    write(path, encode([a + 1.0 for a in before]) + tail)
    with pytest.raises(RuntimeError, match=message):
        model.load_weights(path)
    assert_bits_equal(snapshot(model), before)
    assert_bits_equal(_state(norm), state)


# --- refused loads ----------------------------------------------------------


@pytest.mark.parametrize("count", [1, 3, 0, 2**64 - 1])
def test_count_mismatch_changes_nothing(tmp_path, count):
    model = module(dense(2, 2))
    before = snapshot(model)
    file_arrays = [np.ones((2, 2), np.float32), np.ones((1, 2), np.float32)] * 2
    path = str(tmp_path / "w.tvk")
    write(path, struct.pack("<Q", count) + encode(file_arrays[: min(count, 4)])[8:])
    with pytest.raises(RuntimeError) as excinfo:
        model.load_weights(path)
    assert str(excinfo.value) == "Parameter count mismatch in saved weights."
    assert_bits_equal(snapshot(model), before)


@pytest.mark.parametrize(
    "bad_index, bad_shape",
    [
        (0, (3, 2)),  # rows differ
        (0, (2, 3)),  # cols differ, same element count
        (1, (1, 3)),
        (2, (1, 2)),  # transposed
        (2, (-2, 2)),
        (3, (1, 2**40)),  # must not be taken as a size to allocate or read
    ],
)
def test_shape_mismatch_leaves_every_tensor_unchanged(tmp_path, bad_index, bad_shape):
    model = module(dense(2, 2), dense(2, 1))  # shapes (2,2) (1,2) (2,1) (1,1)
    before = snapshot(model)
    file_arrays = [np.full(a.shape, 9.5, np.float32) for a in before]
    raw = encode(file_arrays)
    # Patch the header of record `bad_index`.
    offset = 8 + sum(16 + a.size * 4 for a in file_arrays[:bad_index])
    raw = raw[:offset] + struct.pack("<qq", *bad_shape) + raw[offset + 16 :]
    path = str(tmp_path / "w.tvk")
    write(path, raw)

    with pytest.raises(RuntimeError) as excinfo:
        model.load_weights(path)
    assert str(excinfo.value) == "Tensor shape mismatch in saved weights."
    # Every header is checked before any value is written: all or nothing.
    assert_bits_equal(snapshot(model), before)


def _cut_points():
    # For dense(2,2) + dense(2,1): records start at 8, 40, 64, 88; file ends at 108.
    return [
        pytest.param(0, id="empty"),
        pytest.param(5, id="inside_count"),
        pytest.param(8, id="after_count"),
        pytest.param(20, id="inside_first_shape"),
        pytest.param(31, id="inside_first_values"),
        pytest.param(39, id="one_byte_short_of_first_values"),
        pytest.param(40, id="after_first_record"),
        pytest.param(70, id="inside_third_shape"),
        pytest.param(107, id="last_byte_missing"),
    ]


@pytest.mark.parametrize("cut", _cut_points())
def test_truncated_file_is_reported_and_never_half_written(tmp_path, cut):
    model = module(dense(2, 2), dense(2, 1))
    before = snapshot(model)
    file_arrays = [np.full(a.shape, -4.5, np.float32) for a in before]
    raw = encode(file_arrays)
    assert len(raw) == 108
    path = str(tmp_path / "short.tvk")
    write(path, raw[:cut])

    with pytest.raises(RuntimeError) as excinfo:
        model.load_weights(path)
    assert str(excinfo.value) == TRUNCATED + path
    # All or nothing: complete records before the cut are not loaded either.
    assert_bits_equal(snapshot(model), before)


_LOAD_WHILE_TRUNCATED = """
    import json, os, shutil, sys, threading
    import numpy as np
    import tarvok_core as tc

    path, full = sys.argv[1], sys.argv[2]
    model = tc.Module()
    for _ in range(4):  # 8 tensors, 64 MB: the load takes long enough to be caught midway
        model.add_module(tc.DenseLayer(2048, 2048))
    params = model.parameters()
    for p in params:
        p.data = np.full(p.data.shape, 1.5, np.float32)
    model.save_weights(full)
    size = os.path.getsize(full)
    first_record_end = 8 + 16 + params[0].data.size * 4
    cut = size - 4  # inside the values of the last record, after its header


    def state():
        values = {float(v) for p in params for v in np.unique(p.data)}
        return {frozenset([1.5]): "file", frozenset([-2.0]): "unchanged"}.get(
            frozenset(values), "mixed")


    def cut_midway(report):
        # Waits for the loader's descriptor of `path` to be read past the first
        # record, then shortens the file under it.
        while "cut" not in report:
            for fd in os.listdir("/proc/self/fd"):
                try:
                    if os.readlink(f"/proc/self/fd/{fd}") != path:
                        continue
                    with open(f"/proc/self/fdinfo/{fd}") as info:
                        position = int(info.readline().split()[1])
                except (OSError, ValueError):
                    continue
                if position >= first_record_end:
                    os.truncate(path, cut)
                    report["cut"] = True


    outcomes = []
    for attempt in range(5):
        shutil.copyfile(full, path)
        for p in params:
            p.data = np.full(p.data.shape, -2.0, np.float32)
        report = {}
        watcher = threading.Thread(target=cut_midway, args=(report,), daemon=True)
        watcher.start()
        try:
            model.load_weights(path)
            error = None
        except RuntimeError as exc:
            error = str(exc)
        report["cut"] = True  # ends a watcher that never saw the load
        watcher.join()
        outcomes.append({"error": error, "model": state()})
        if error is not None:
            break
    print(json.dumps(outcomes))
"""


def test_file_truncated_during_the_load_leaves_the_model_unchanged(tmp_path):
    # Another process shortening a regular file while it is loaded: the load must
    # not have written the records it read before it met the end of the file.
    path = os.path.realpath(str(tmp_path / "shrinking.tvk"))
    outcomes = run_python(_LOAD_WHILE_TRUNCATED, path, str(tmp_path / "full.tvk"), timeout=300)
    for outcome in outcomes:
        if outcome["error"] is None:
            assert outcome["model"] == "file", outcomes
        else:
            assert outcome["error"] == TRUNCATED + path, outcomes
            assert outcome["model"] == "unchanged", outcomes
    # At least one load met the shortened file, or nothing was shown.
    assert outcomes[-1]["error"] is not None, outcomes


@pytest.mark.parametrize("kind", ["missing", "directory"])
def test_unreadable_path_is_reported(tmp_path, kind):
    path = str(tmp_path / "nothing.tvk")
    if kind == "directory":
        os.mkdir(path)
    model = module(dense(2, 2))
    before = snapshot(model)
    with pytest.raises(RuntimeError) as excinfo:
        model.load_weights(path)
    assert str(excinfo.value) == "Cannot open file for reading: " + path
    assert_bits_equal(snapshot(model), before)


# --- failed saves -----------------------------------------------------------


@pytest.mark.parametrize("kind", ["missing_directory", "directory"])
def test_unwritable_path_is_reported(tmp_path, kind):
    if kind == "directory":
        path = str(tmp_path / "taken")
        os.mkdir(path)
    else:
        path = str(tmp_path / "no" / "such" / "dir" / "w.tvk")
    with pytest.raises(RuntimeError) as excinfo:
        module(dense(2, 2)).save_weights(path)
    assert str(excinfo.value) == "Cannot open file for writing: " + path
    expected = ["taken"] if kind == "directory" else []
    assert os.listdir(str(tmp_path)) == expected


_SAVE_UNDER_SIZE_LIMIT = textwrap.dedent(
    """
    import resource, sys
    import tarvok_core as tc

    path = sys.argv[1]
    model = tc.Module()
    model.add_module(tc.DenseLayer(32, 32))  # about 4.3 kB of weights
    # Writing past 1000 bytes now fails with EFBIG, as on a full disk; the
    # interpreter ignores SIGXFSZ, so the process survives to report it.
    resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
    try:
        model.save_weights(path)
    except RuntimeError as exc:
        print("RuntimeError:" + str(exc))
    else:
        print("saved")
    """
)


@pytest.mark.parametrize("earlier_file", [True, False], ids=["over_earlier", "fresh"])
def test_failed_save_keeps_the_earlier_file_and_cleans_up(tmp_path, earlier_file):
    path = str(tmp_path / "w.tvk")
    earlier = encode([np.arange(6, dtype=np.float32).reshape(2, 3)])
    if earlier_file:
        write(path, earlier)
    result = subprocess.run(
        [sys.executable, "-c", _SAVE_UNDER_SIZE_LIMIT, path],
        capture_output=True,
        text=True,
        check=True,
    )
    report = result.stdout.strip()
    assert report.startswith("RuntimeError:"), report
    assert path in report
    if earlier_file:
        assert read(path) == earlier
        assert os.listdir(str(tmp_path)) == ["w.tvk"]
    else:
        assert os.listdir(str(tmp_path)) == []
