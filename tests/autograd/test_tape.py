"""Tape: arena allocation and reuse, push_tensor copies, and the op log."""

import numpy as np
import pytest

import tarvok_core as tc


class Spy(tc.Op):
    """Logs each backward call; raises `error` from backward when given one."""

    def __init__(self, name, log, error=None):
        tc.Op.__init__(self)
        self.name = name
        self.log = log
        self.error = error

    def forward(self):
        pass

    def backward(self):
        self.log.append(self.name)
        if self.error is not None:
            raise self.error


def record(tape, log, *names):
    ops = [Spy(name, log) for name in names]
    for op in ops:
        tape.record_op(op)
    # The caller holds these: a recorded Python op does not keep its object alive.
    return ops


def test_record_ops_flag_defaults_and_setter():
    assert tc.Tape().record_ops is True
    tape = tc.Tape(record_ops=False)
    assert tape.record_ops is False
    before = tape.alloc_tensor(1, 2)
    tape.record_ops = True
    assert tape.record_ops is True
    after = tape.alloc_tensor(1, 2)
    # The switch only affects later allocations.
    assert before.requires_grad is False and before.grad.shape == (0, 0)
    assert after.requires_grad is True and after.grad.shape == (1, 2)


@pytest.mark.parametrize(
    "record_ops, requires_grad, tracks",
    [
        (True, True, True),
        (True, False, False),
        (False, True, False),  # a tape that does not record never tracks gradients
        (False, False, False),
    ],
)
def test_alloc_tensor_flag_and_gradient(record_ops, requires_grad, tracks):
    t = tc.Tape(record_ops).alloc_tensor(2, 3, requires_grad=requires_grad)
    assert t.data.shape == (2, 3)
    assert t.requires_grad is tracks
    if tracks:
        np.testing.assert_array_equal(t.grad, np.zeros((2, 3)))
    else:
        assert t.grad.shape == (0, 0)


@pytest.mark.parametrize("rows, cols", [(0, 5), (3, 0), (0, 0)])
def test_alloc_tensor_accepts_empty_shapes(rows, cols):
    t = tc.Tape().alloc_tensor(rows, cols)
    assert t.data.shape == (rows, cols) and t.grad.shape == (rows, cols)


def test_reuse_after_reset_hands_out_the_same_tensors_in_order():
    tape = tc.Tape()
    a = tape.alloc_tensor(2, 3)
    b = tape.alloc_tensor(1, 1)
    a.grad[...] = 9.0
    tape.reset()
    assert tape.alloc_tensor(4, 5) is a
    assert tape.alloc_tensor(1, 1) is b
    assert a.data.shape == (4, 5)
    np.testing.assert_array_equal(a.grad, np.zeros((4, 5)))
    c = tape.alloc_tensor(2, 2)  # past the previous pass: a new tensor
    assert c is not a and c is not b


def test_reuse_keeps_stale_data_and_an_untracked_gradient():
    tape = tc.Tape()
    a = tape.alloc_tensor(2, 3)
    a.data[...] = 4.0
    a.grad[...] = 7.0
    tape.reset()
    assert tape.alloc_tensor(2, 3, requires_grad=False) is a
    assert a.requires_grad is False
    np.testing.assert_array_equal(a.data, np.full((2, 3), 4.0))
    np.testing.assert_array_equal(a.grad, np.full((2, 3), 7.0))
    tape.reset()
    tape.alloc_tensor(3, 2, requires_grad=False)
    # Same element count: the storage is kept; the untracked gradient keeps its shape.
    np.testing.assert_array_equal(a.data, np.full((3, 2), 4.0))
    assert a.grad.shape == (2, 3)


@pytest.mark.parametrize("rows, cols", [(-1, 2), (2, -1), (-3, -3)])
def test_negative_extent_is_refused_before_anything_changes(rows, cols):
    tape = tc.Tape()
    a = tape.alloc_tensor(1, 2)
    a.data[...] = 3.0
    tape.reset()
    with pytest.raises(
        RuntimeError,
        match=rf"Tape\.alloc_tensor: rows and cols must be non-negative, got \({rows}, {cols}\)\.",
    ):
        tape.alloc_tensor(rows, cols)
    # The failed call took no tensor: the next one is still the first.
    assert tape.alloc_tensor(1, 2, requires_grad=False) is a
    np.testing.assert_array_equal(a.data, [[3.0, 3.0]])
    assert a.grad.shape == (1, 2)


@pytest.mark.parametrize("args", [(1.5, 2), (2, "3"), (2**31, 1), (1, -(2**31) - 1)])
def test_alloc_tensor_refuses_non_int32_counts(args):
    with pytest.raises(TypeError):
        tc.Tape().alloc_tensor(*args)


def test_push_tensor_copies_in_both_directions():
    tape = tc.Tape()
    source = np.array([[1.0, 2.0], [3.0, 4.0]], dtype=np.float32)
    t = tape.push_tensor(source)
    source[0, 0] = 100.0
    t.data[1, 1] = -1.0
    np.testing.assert_array_equal(t.data, [[1.0, 2.0], [3.0, -1.0]])
    np.testing.assert_array_equal(source, [[100.0, 2.0], [3.0, 4.0]])
    assert t.requires_grad is True
    np.testing.assert_array_equal(t.grad, np.zeros((2, 2)))


def test_push_tensor_reads_a_vector_as_a_column_and_reuses_the_arena():
    tape = tc.Tape(record_ops=False)
    t = tape.push_tensor(data=[1, 2, 3], requires_grad=True)
    np.testing.assert_array_equal(t.data, [[1.0], [2.0], [3.0]])
    assert t.requires_grad is False
    tape.reset()
    assert tape.push_tensor(np.ones((1, 4))) is t
    np.testing.assert_array_equal(t.data, np.ones((1, 4)))


@pytest.mark.parametrize("value", [np.zeros((1, 1, 1)), "data", None])
def test_push_tensor_refuses_non_matrices_without_taking_a_tensor(value):
    tape = tc.Tape()
    with pytest.raises(TypeError):
        tape.push_tensor(value)
    first = tape.alloc_tensor(1, 1)
    tape.reset()
    assert tape.alloc_tensor(1, 1) is first


def test_backward_runs_the_log_newest_first_and_repeats_on_every_call():
    log = []
    tape = tc.Tape()
    _alive = record(tape, log, "A", "B", "C")  # recorded ops need their Python objects
    tape.backward()
    assert log == ["C", "B", "A"]
    tape.backward()
    assert log == ["C", "B", "A"] * 2


def test_non_recording_tape_stores_no_op():
    log = []
    tape = tc.Tape(record_ops=False)
    keep = record(tape, log, "dropped")
    tape.record_ops = True
    keep += record(tape, log, "kept")
    tape.backward()
    assert log == ["kept"]


def test_reset_empties_the_log():
    log = []
    tape = tc.Tape()
    keep = record(tape, log, "A", "B")
    tape.reset()
    tape.backward()
    assert log == []
    keep += record(tape, log, "C")
    tape.backward()
    assert log == ["C"]


def test_exception_in_backward_stops_the_sweep_and_keeps_the_log():
    log = []
    tape = tc.Tape()
    keep = record(tape, log, "oldest")
    failing = Spy("failing", log, error=KeyError("boom"))
    tape.record_op(failing)
    keep += record(tape, log, "newest")
    with pytest.raises(KeyError, match="boom"):
        tape.backward()
    assert log == ["newest", "failing"]
    failing.error = None
    tape.backward()
    assert log == ["newest", "failing", "newest", "failing", "oldest"]


@pytest.mark.parametrize("not_an_op", [None, 3, tc.ReLULayer()])
def test_record_op_refuses_what_is_not_an_op_and_leaves_the_log(not_an_op):
    log = []
    tape = tc.Tape()
    _alive = record(tape, log, "A")  # recorded ops need their Python objects
    with pytest.raises(TypeError):
        tape.record_op(not_an_op)
    tape.backward()
    assert log == ["A"]


def test_record_op_none_message():
    with pytest.raises(TypeError, match=r"^Tape\.record_op: op must be an Op, not None\.$"):
        tc.Tape().record_op(op=None)
