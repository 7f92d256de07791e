"""Ops defined in Python: overrides reached from native code, and their failures."""

import gc
import re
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


class RowByRow(tc.Op):
    """Doubles its input a row at a time into an output it never resizes."""

    def __init__(self, x, out):
        super().__init__()
        self.x, self.out = x, out

    def forward(self):
        for i, row in enumerate(self.x.data):
            self.out.data[i] = 2.0 * row

    def backward(self):
        if self.x.requires_grad:
            self.x.grad[...] += 2.0 * self.out.grad


class DataOnly(tc.Op):
    """Doubles its input; resizes its output's values but not its gradient."""

    def __init__(self, x, out):
        super().__init__()
        self.x, self.out = x, out

    def forward(self):
        if self.out.data.shape != self.x.data.shape:
            self.out.data = self.x.data
        self.out.data[...] = 2.0 * self.x.data

    def backward(self):
        if self.x.requires_grad:
            self.x.grad[...] += 2.0 * self.out.grad


class Doubled(tc.Module):
    """3 -> 4, the Python-defined op (op 2 of the trace), 4 -> 1."""

    def __init__(self, op_class):
        super().__init__()
        self.op_class = op_class
        self.inner = self.add_module(tc.DenseLayer(3, 4))
        self.outer = self.add_module(tc.DenseLayer(4, 1))

    def forward(self, tape, x):
        h = self.inner(tape, x)
        out = tape.alloc_tensor(*h.data.shape, requires_grad=h.requires_grad)
        op = self.op_class(h, out)
        op.forward()
        tape.record_op(op)
        return self.outer(tape, out)


def unresized(op_class, what, rows, traced, failure):
    return re.escape(
        f"The Python-defined op {op_class.__name__} (op 2 of the trace) left {what} on a batch "
        f"of {rows} rows (traced on {traced}): on a batch of another row count an op resizes "
        "its outputs itself, their .data and, when they require a gradient, their .grad. "
        f"What then failed: {failure}"
    )


KEPT_ROWS = "its output with shape (4, 4)"
KEPT_GRAD = "its output's gradient with shape (4, 4) where its data has shape (2, 4),"


@pytest.mark.parametrize(
    "op_class, call, what, failure",
    [
        (RowByRow, "fast_loop", KEPT_ROWS, "MSELoss: predictions have shape (4, 1)"),
        (RowByRow, "evaluate", KEPT_ROWS, "MSELoss: predictions have shape (4, 1)"),
        (DataOnly, "fast_loop", KEPT_GRAD, "MatMulOp.backward: the gradient of the input"),
    ],
)
def test_replay_names_the_python_op_that_left_its_output_unresized(op_class, call, what, failure):
    tc.set_seed(0)
    X = np.ones((10, 3), dtype=np.float32)
    loader = tc.DataLoader(X, np.ones((10, 1)), batch_size=4, shuffle=False)
    graph = tc.JITGraph(Doubled(op_class), tc.SGD(), tc.MSELoss())
    graph.trace_batch(loader)  # 4 rows; the third batch has 2
    with pytest.raises(RuntimeError, match=unresized(op_class, what, 2, 4, failure)):
        getattr(graph, call)(loader)


def test_inference_names_the_python_op_that_left_its_output_unresized():
    tc.set_seed(0)
    graph = tc.InferenceGraph(Doubled(RowByRow))
    graph.predict(np.ones((8, 3), dtype=np.float32))  # traced on 8 rows
    failure = "InferenceGraph: the replayed forward pass returned shape (8, 1) for 3 input rows"
    message = unresized(RowByRow, "its output with shape (8, 4)", 3, 8, failure)
    with pytest.raises(RuntimeError, match=message):
        graph.predict(np.ones((3, 3), dtype=np.float32))
