"""Tensor: NumPy views onto native storage, setters, flag, repr and lifetime."""

import gc
import weakref

import numpy as np
import pytest
from support.mt19937 import MT19937, dense_weights

import tarvok_core as tc


@pytest.mark.parametrize(
    "values, requires_grad, expected",
    [
        # Widest cell "2.5" is 3 wide: "  1" "2.5" / " -3" "  0"; no newline at the end.
        ([[1, 2.5], [-3, 0]], False, "Tensor(shape=(2, 2), requires_grad=False)\n  1 2.5\n -3   0"),
        # Six significant digits, general notation: 1/3 -> 0.333333 (8 wide), 2e6 -> 2e+06.
        (
            [[0.25, 1.0 / 3.0, 2e6]],
            True,
            "Tensor(shape=(1, 3), requires_grad=True)\n    0.25 0.333333    2e+06",
        ),
        # 123456789 -> 1.23457e+08 (11 wide) sets the width for 1e-05 in the other row.
        (
            [[1e-5], [123456789]],
            False,
            "Tensor(shape=(2, 1), requires_grad=False)\n      1e-05\n1.23457e+08",
        ),
        (np.zeros((0, 4)), True, "Tensor(shape=(0, 4), requires_grad=True)\n"),
    ],
)
def test_repr(tape, values, requires_grad, expected):
    assert repr(tape.push_tensor(values, requires_grad=requires_grad)) == expected


def test_repr_reports_the_data_shape_not_the_grad_shape(tape):
    t = tape.push_tensor(np.ones((2, 2)))
    t.data = np.full((1, 3), 4.0)
    assert repr(t) == "Tensor(shape=(1, 3), requires_grad=True)\n4 4 4"


@pytest.mark.parametrize("field", ["data", "grad"])
def test_views_alias_native_storage(tape, field):
    t = tape.push_tensor(np.zeros((2, 3)))
    view = getattr(t, field)
    assert view.dtype == np.float32 and view.shape == (2, 3)
    assert view.flags.c_contiguous and view.flags.writeable
    view[1, 2] = 5.0
    assert getattr(t, field)[1, 2] == 5.0
    assert np.shares_memory(view, getattr(t, field))


def test_view_shows_native_overwrites_while_the_element_count_holds(tape):
    relu = tc.ReLULayer()
    out = relu(tape, tape.push_tensor([[-1.0, 2.0]]))
    view = out.data
    tape.reset()
    again = relu(tape, tape.push_tensor([[3.0, -4.0]]))
    assert again is out
    np.testing.assert_array_equal(view, [[3.0, 0.0]])


def test_data_setter_reshapes_data_only(tape):
    t = tape.push_tensor(np.ones((2, 2)))
    t.grad[...] = 7.0
    t.data = np.arange(6).reshape(3, 2)
    np.testing.assert_array_equal(t.data, [[0, 1], [2, 3], [4, 5]])
    np.testing.assert_array_equal(t.grad, np.full((2, 2), 7.0))


def test_grad_setter_reshapes_grad_only(tape):
    t = tape.push_tensor(np.ones((2, 2)))
    t.grad = [[1, 2, 3]]
    assert t.grad.shape == (1, 3)
    np.testing.assert_array_equal(t.data, np.ones((2, 2)))


@pytest.mark.parametrize(
    "value, expected",
    [
        ([[1, 2], [3, 4]], np.array([[1, 2], [3, 4]], dtype=np.float32)),
        (np.array([1.0, 2.0, 3.0, 4.0]), np.array([[1], [2], [3], [4]], dtype=np.float32)),
        ([[0.1, 1.0 / 3.0]], np.array([[0.1, 1.0 / 3.0]], dtype=np.float32)),  # narrowed
        (
            np.asfortranarray(np.arange(6.0).reshape(2, 3)),
            np.arange(6, dtype=np.float32).reshape(2, 3),
        ),
    ],
)
def test_setter_converts_to_a_float32_matrix(tape, value, expected):
    t = tape.push_tensor(np.zeros((2, 2)))
    t.data = value
    assert t.data.dtype == np.float32
    np.testing.assert_array_equal(t.data, expected)


@pytest.mark.parametrize("field", ["data", "grad"])
@pytest.mark.parametrize("value", [np.zeros((2, 2, 2)), "abc", None, [[1, 2], [3]]])
def test_setter_refuses_what_is_not_a_matrix_and_changes_nothing(tape, field, value):
    t = tape.push_tensor([[1.0, 2.0]])
    with pytest.raises(TypeError):
        setattr(t, field, value)
    np.testing.assert_array_equal(t.data, [[1.0, 2.0]])
    np.testing.assert_array_equal(t.grad, [[0.0, 0.0]])


def test_switching_requires_grad_changes_only_the_flag(tape):
    t = tape.push_tensor(np.ones((2, 3)), requires_grad=False)
    assert t.requires_grad is False and t.grad.shape == (0, 0)
    t.requires_grad = True
    assert t.requires_grad is True
    assert t.grad.shape == (0, 0)
    np.testing.assert_array_equal(t.data, np.ones((2, 3)))


def test_tensor_keeps_its_tape_alive_for_exactly_as_long_as_it_lives():
    tape = tc.Tape()
    tape_ref = weakref.ref(tape)
    t = tape.push_tensor([[1.0, 2.0]])
    del tape
    gc.collect()
    assert tape_ref() is not None
    np.testing.assert_array_equal(t.data, [[1.0, 2.0]])
    del t
    gc.collect()
    assert tape_ref() is None


def test_view_keeps_the_storage_behind_it_alive():
    view = tc.Tape().push_tensor([[3.0, 4.0]]).data
    gc.collect()
    np.testing.assert_array_equal(view, [[3.0, 4.0]])


def test_parameter_keeps_its_layer_alive():
    tc.set_seed(3)
    layer = tc.DenseLayer(2, 3)
    layer_ref = weakref.ref(layer)
    weights = layer.parameters()[0]
    del layer
    gc.collect()
    assert layer_ref() is not None
    np.testing.assert_array_equal(weights.data, dense_weights(MT19937(3), 2, 3))
    del weights
    gc.collect()
    assert layer_ref() is None


def test_same_native_tensor_is_the_same_python_object(tape):
    a = tape.alloc_tensor(1, 2)
    tape.reset()
    assert tape.alloc_tensor(1, 2) is a
    layer = tc.DenseLayer(2, 2)
    assert layer.parameters()[0] is layer.parameters()[0]
    assert layer.parameters()[1] is not layer.parameters()[0]
