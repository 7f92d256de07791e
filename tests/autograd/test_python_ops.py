"""Ops defined in Python: overrides reached from native code, and their failures."""

import gc
import weakref

import numpy as np
import pytest

import tarvok_core as tc

PURE_FORWARD = 'Tried to call pure virtual function "zorvane::autograd::Op::forward"'
PURE_BACKWARD = 'Tried to call pure virtual function "zorvane::autograd::Op::backward"'


class Square(tc.Op):
    """out = x * x, element-wise, through the NumPy views."""

    def __init__(self, x, out):
        tc.Op.__init__(self)
        self.x = x
        self.out = out

    def forward(self):
        self.out.data[...] = self.x.data * self.x.data

    def backward(self):
        if self.x.requires_grad:
            self.x.grad[...] += 2.0 * self.x.data * self.out.grad


class ForwardOnly(tc.Op):
    def forward(self):
        pass


class CallsBase(tc.Op):
    def forward(self):
        tc.Op.forward(self)

    def backward(self):
        super().backward()


@pytest.mark.parametrize(
    "method, message", [("forward", PURE_FORWARD), ("backward", PURE_BACKWARD)]
)
def test_plain_op_has_no_implementation(method, message):
    with pytest.raises(RuntimeError) as info:
        getattr(tc.Op(), method)()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "method, message", [("forward", PURE_FORWARD), ("backward", PURE_BACKWARD)]
)
def test_override_calling_the_base_method_gets_the_pure_virtual_error(method, message):
    with pytest.raises(RuntimeError) as info:
        getattr(CallsBase(), method)()
    assert str(info.value) == message


def test_missing_backward_override_stops_tape_backward():
    log = []

    class Logger(tc.Op):
        def forward(self):
            pass

        def backward(self):
            log.append("older")

    older, newer = Logger(), ForwardOnly()
    tape = tc.Tape()
    tape.record_op(older)
    tape.record_op(newer)
    with pytest.raises(RuntimeError) as info:
        tape.backward()
    assert str(info.value) == PURE_BACKWARD
    assert log == []


def test_subclass_init_must_call_the_base_init():
    class Forgetful(tc.Op):
        def __init__(self):
            self.ready = True

        def forward(self):
            pass

        def backward(self):
            pass

    with pytest.raises(TypeError):
        Forgetful()


def test_python_op_interleaves_with_native_ops_on_one_tape():
    tc.set_seed(4)
    layer = tc.DenseLayer(3, 2)
    tape = tc.Tape()
    values = np.array([[1.0, -2.0, 0.5], [3.0, 0.0, -1.0]], dtype=np.float32)
    x = tape.push_tensor(values)
    squared = tape.alloc_tensor(2, 3)
    square = Square(x, squared)
    square.forward()
    tape.record_op(square)
    out = layer(tape, squared)
    seed = np.array([[1.0, -1.0], [0.5, 2.0]], dtype=np.float32)
    out.grad = seed
    tape.backward()

    weights = layer.get_weights()
    np.testing.assert_allclose(out.data, (values * values) @ weights, rtol=1e-6)
    # The native ops ran first and filled squared.grad; the Python op then used it.
    np.testing.assert_allclose(squared.grad, seed @ weights.T, rtol=1e-6)
    np.testing.assert_allclose(x.grad, 2.0 * values * (seed @ weights.T), rtol=1e-6)
    np.testing.assert_allclose(layer.parameters()[0].grad, (values * values).T @ seed, rtol=1e-6)


def test_exception_from_an_override_reaches_python_unchanged():
    class Custom(Exception):
        pass

    error = Custom("from backward")

    class Failing(tc.Op):
        def forward(self):
            pass

        def backward(self):
            raise error

    op = Failing()
    tape = tc.Tape()
    tape.record_op(op)
    with pytest.raises(Custom) as info:
        tape.backward()
    assert info.value is error


def test_recorded_op_keeps_its_python_object_alive_until_released():
    log = []

    class Logger(tc.Op):
        def forward(self):
            pass

        def backward(self):
            log.append("ran")

    op = Logger()
    op_ref = weakref.ref(op)
    tape = tc.Tape()
    tape.record_op(op)
    del op
    gc.collect()
    assert op_ref() is not None
    tape.backward()
    assert log == ["ran"]
    tape.reset()
    gc.collect()
    assert op_ref() is None
