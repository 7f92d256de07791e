"""Ordinary programs and hostile call sequences that must never crash.

Anything that used to reach freed memory runs in a child interpreter, so that a
segmentation fault or a sanitizer report is a failed test rather than a dead suite.
"""

import gc
import os
import pathlib
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest

import tarvok_core as tc

X = np.arange(24, dtype=np.float32).reshape(8, 3) / 10
Y = np.arange(16, dtype=np.float32).reshape(8, 2) / 10


def run_isolated(body, timeout=300):
    """Runs `body` in a fresh interpreter; it must exit 0 (a crash is a failure)."""
    code = "import gc, sys\nimport numpy as np\nimport tarvok_core as tc\n" + textwrap.dedent(body)
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout
    )
    assert result.returncode == 0, result.stderr[-4000:]
    return result.stdout


# --- 1. views that outlive their storage ----------------------------------------


@pytest.mark.parametrize(
    "resize",
    [
        "t.data = np.ones((40, 40), np.float32)",
        "t.grad = np.ones((40, 40), np.float32)",
        "tape.reset(); tape.alloc_tensor(40, 40)",
    ],
    ids=["data setter", "grad setter", "tape reuse"],
)
def test_stale_view_keeps_the_old_values(resize):
    out = run_isolated(
        f"""
        tape = tc.Tape()
        t = tape.push_tensor(np.full((64, 64), 7.0, np.float32))
        view = t.data if "grad" not in {resize!r} else t.grad
        before = view.copy()
        {resize}
        # Buffers of the old size, handed out again if the old one was freed.
        others = [tc.Tape().push_tensor(np.full((64, 64), -3.0, np.float32)) for _ in range(20)]
        assert (view == before).all(), view
        view[...] += 1.0  # writes into the old buffer only
        assert all((o.data == -3.0).all() for o in others)
        print("ok")
        """
    )
    assert out.strip() == "ok"


def test_view_of_a_replayed_batch_survives_a_shorter_last_batch():
    out = run_isolated(
        """
        class Net(tc.Module):
            def __init__(self):
                tc.Module.__init__(self)
                self.d = self.add_module(tc.DenseLayer(3, 2))
            def forward(self, tape, x):
                global seen
                seen = self.d(tape, x)
                return seen
        X = np.ones((10, 3), np.float32)
        Y = np.ones((10, 2), np.float32)
        net = Net()
        graph = tc.JITGraph(net, tc.SGD(0.01), tc.MSELoss())
        loader = tc.DataLoader(X, Y, 4, shuffle=False)
        graph.trace_batch(loader)
        view = seen.data  # 4 rows; the last batch has 2
        graph.fast_loop(loader)
        assert view.shape == (4, 2) and np.isfinite(view).all()
        view[...] = 0.0
        print("ok")
        """
    )
    assert out.strip() == "ok"


# --- 2. Python models and ops held only natively -----------------------------------


class Net(tc.Module):
    def __init__(self):
        tc.Module.__init__(self)
        self.dense = self.add_module(tc.DenseLayer(3, 2))

    def forward(self, tape, x):
        return self.dense(tape, x)


class Wrapper(tc.Module):
    def __init__(self):
        tc.Module.__init__(self)
        self.add_module(Net())  # the only reference is native

    def forward(self, tape, x):
        return self.dense(tape, x)


class Square(tc.Op):
    def __init__(self, x, out):
        tc.Op.__init__(self)
        self.x, self.out = x, out

    def forward(self):
        self.out.data = self.x.data * self.x.data

    def backward(self):
        self.x.grad[...] += 2 * self.x.data * self.out.grad


def test_inline_model_keeps_its_forward_in_a_graph():
    graph = tc.JITGraph(Net(), tc.Adam(), tc.MSELoss())
    gc.collect()
    loader = tc.DataLoader(X, Y, 4, shuffle=False)
    assert np.isfinite(graph.trace_batch(loader))
    assert graph.fast_loop(loader)[1] == 1


def test_child_added_after_its_last_reference_keeps_its_forward():
    class Outer(tc.Module):
        def __init__(self):
            tc.Module.__init__(self)
            self.inner = weakref.ref(self.add_module(Net()))

        def forward(self, tape, x):
            return self.inner()(tape, x)

    model = Outer()
    gc.collect()
    assert model.inner() is not None
    assert model.predict(X).shape == (8, 2)
    assert len(model.parameters()) == 2


def test_recorded_python_op_outlives_its_last_python_reference():
    tape = tc.Tape()
    x = tape.push_tensor([[1.0, 2.0]])
    out = tape.alloc_tensor(1, 2)
    op = Square(x, out)
    op.forward()
    tape.record_op(op)
    op_ref = weakref.ref(op)
    del op
    gc.collect()
    assert op_ref() is not None
    out.grad = np.ones((1, 2), np.float32)
    tape.backward()
    np.testing.assert_array_equal(x.grad, [[2.0, 4.0]])
    tape.reset()
    gc.collect()
    assert op_ref() is None


@pytest.mark.parametrize("cycle", ["op on its own tape", "child pointing at parent", "model"])
def test_cycles_through_native_owners_are_collected(cycle):
    tape = tc.Tape()
    if cycle == "op on its own tape":
        x = tape.push_tensor([[1.0]])
        obj = Square(x, tape.alloc_tensor(1, 1))
        tape.record_op(obj)
        del x
    elif cycle == "child pointing at parent":
        obj = Net()
        child = Net()
        child.parent = obj
        obj.add_module(child)
        del child
    else:
        obj = Net()
        obj.graph = tc.JITGraph(obj, tc.SGD(0.1), tc.MSELoss())
    ref = weakref.ref(obj)
    del obj, tape
    gc.collect()
    assert ref() is None


# The first instance of a new Python subclass is visited by the collector before
# its native part is laid out: making it creates a weak reference to the new type,
# which can start a collection (here every allocation does).
SUBCLASSES_MADE = [
    ("Module", "cls()"),
    ("Tape", "cls()"),
    ("JITGraph", "cls(tc.DenseLayer(2, 2), tc.SGD(), tc.MSELoss())"),
    ("InferenceGraph", "cls(tc.DenseLayer(2, 2))"),
    (
        "FullBatchObjective",
        "cls(tc.DenseLayer(2, 2), tc.MSELoss(), np.ones((2, 2), np.float32), np.ones((2, 2)))",
    ),
    ("SGD", "cls(0.1)"),
]


@pytest.mark.parametrize(
    "base, make", [pytest.param(*case, id=case[0]) for case in SUBCLASSES_MADE]
)
def test_first_instance_of_a_subclass_survives_a_collection_while_it_is_made(base, make):
    out = run_isolated(
        f"""
        gc.set_threshold(1)
        for i in range(5):
            cls = type("Sub%d" % i, (tc.{base},), {{}})
            obj = {make}
        print(type(obj).__name__)
        """
    )
    assert out.strip() == "Sub4"


# --- 3. all-or-nothing load_weights ------------------------------------------------


def test_failed_load_leaves_every_tensor_as_it_was(tmp_path):
    class Three(tc.Module):
        def __init__(self, widths):
            tc.Module.__init__(self)
            for a, b in zip(widths, widths[1:]):
                self.add_module(tc.DenseLayer(a, b))

    path = str(tmp_path / "w.tvk")
    Three([2, 3, 4, 5]).save_weights(path)
    model = Three([2, 3, 5, 5])  # the third record (weights 3x4) has the wrong shape
    before = [p.data.copy() for p in model.parameters()]
    with pytest.raises(RuntimeError) as excinfo:
        model.load_weights(path)
    assert str(excinfo.value) == "Tensor shape mismatch in saved weights."
    for old, p in zip(before, model.parameters()):
        np.testing.assert_array_equal(p.data, old)


# --- 4. ops whose operands belong to somebody else --------------------------------


@pytest.mark.parametrize(
    "program",
    [
        """
        tape = tc.Tape()
        layer = tc.DenseLayer(300, 300)
        out = layer(tape, tc.Tape().push_tensor(np.ones((4, 300), np.float32)))
        """,
        """
        tape = tc.Tape()
        out = tc.ReLULayer()(tape, tc.DenseLayer(300, 300).parameters()[0])
        """,
    ],
    ids=["input of a throw-away tape", "parameter of a dropped layer"],
)
def test_recorded_op_keeps_the_owners_of_its_operands(program):
    out = run_isolated(
        program
        + """
        gc.collect()
        for _ in range(50):
            other = tc.Tape()
            other.push_tensor(np.full((300, 300), 5.0, np.float32))
        out.grad = np.ones(out.data.shape, np.float32)
        tape.backward()
        print("ok")
        """
    )
    assert out.strip() == "ok"


# --- hostile input ------------------------------------------------------------------


def test_deeply_nested_modules_do_not_overflow_the_stack(tmp_path):
    out = run_isolated(
        f"""
        class Chain(tc.Module):
            def forward(self, tape, x):
                return x
        top = Chain()
        node = top
        for _ in range(60000):
            child = Chain()
            node.add_module(child)
            node = child
        node.add_module(tc.DenseLayer(3, 2))
        del node, child
        assert len(top.parameters()) == 2
        top.save_weights({str(tmp_path / "deep.tvk")!r})
        top.load_weights({str(tmp_path / "deep.tvk")!r})
        graph = tc.JITGraph(top, tc.SGD(0.1), tc.MSELoss())
        X = np.ones((4, 3), np.float32)
        try:
            graph.trace_batch(tc.DataLoader(X, X, 4))
        except RuntimeError as exc:  # the identity forward returns the input
            print(type(exc).__name__)
        # a second cycle-free chain registered under the first
        other = Chain()
        other.add_module(top)
        del graph, top, other
        gc.collect()
        print("ok")
        """
    )
    assert out.strip().endswith("ok")


_UNINITIALISED = {
    "DenseLayer": ["obj.parameters()", "obj(tc.Tape(), tc.Tape().push_tensor([[1.0]]))"],
    "Tape": ["obj.backward()", "obj.alloc_tensor(1, 1)", "tc.Tape.reset(obj)"],
    "Module": ["obj.parameters()", "obj.predict(np.ones((1, 1), np.float32))"],
    "DataLoader": ["obj.reset()", "g.trace_batch(obj)"],
    "JITGraph": ["obj.trace_batch(tc.DataLoader(np.ones((2, 1)), np.ones((2, 1)), 1))"],
    "Adam": ["tc.JITGraph(tc.DenseLayer(1, 1), obj, tc.MSELoss())"],
    "MSELoss": ["obj.forward(tc.Tape().push_tensor([[1.0]]), tc.Tape().push_tensor([[1.0]]))"],
    "Tensor": ["obj.data", "repr(obj)", "tc.ReLULayer()(tc.Tape(), obj)"],
    "ReLULayer": ["tc.Module().add_module(obj)"],
}


@pytest.mark.parametrize("name", sorted(_UNINITIALISED))
def test_object_whose_init_never_ran_is_refused(name):
    calls = _UNINITIALISED[name]
    out = run_isolated(
        f"""
        g = tc.JITGraph(tc.DenseLayer(1, 1), tc.SGD(0.1), tc.MSELoss())
        obj = tc.{name}.__new__(tc.{name})
        for call in {calls!r}:
            try:
                eval(call)
            except TypeError as exc:
                assert "__init__" in str(exc), (call, str(exc))
            else:
                raise AssertionError(call + " was accepted")
        print("ok")
        """
    )
    assert out.strip() == "ok"


def test_predict_inside_forward_names_the_reentrancy():
    class Curious(Net):
        def forward(self, tape, x):
            self.predict(np.ones((1, 3), np.float32))
            return Net.forward(self, tape, x)

    with pytest.raises(RuntimeError, match="re-entran"):
        Curious().predict(X)


def _graph_of(model):
    return tc.JITGraph(model, tc.SGD(0.0), tc.MSELoss())


_OUTER_CALLS = {
    "predict": lambda model: model.predict(X),
    "InferenceGraph": lambda model: tc.InferenceGraph(model).predict(X),
    "trace_batch": lambda model: _graph_of(model).trace_batch(tc.DataLoader(X, Y, 4)),
    "forward": lambda model: model.forward(tc.Tape(), tc.Tape().push_tensor(X)),
}


@pytest.mark.parametrize("outer", list(_OUTER_CALLS))
@pytest.mark.parametrize(
    "rerun", ["InferenceGraph", "JITGraph", "Module.forward", "calling the model"]
)
def test_forward_that_runs_its_own_model_says_so(rerun, outer):
    # pybind11 hides a Python forward from calls made in that forward on the same
    # object, which used to be reported as a missing forward.
    class Recursive(Net):
        def forward(self, tape, x):
            if rerun == "InferenceGraph":
                tc.InferenceGraph(self).predict(X[:1])
            elif rerun == "JITGraph":
                _graph_of(self).trace_batch(tc.DataLoader(X, Y, 4))
            elif rerun == "Module.forward":
                tc.Module.forward(self, tape, x)
            else:
                self(tape, x)
            return Net.forward(self, tape, x)

    with pytest.raises(RuntimeError) as excinfo:
        _OUTER_CALLS[outer](Recursive())
    message = str(excinfo.value)
    assert "Recursive.forward ran its own model again" in message
    assert "pure virtual" not in message


def test_tape_backward_inside_backward_names_the_reentrancy():
    class Nested(tc.Op):
        def __init__(self, tape):
            tc.Op.__init__(self)
            self.tape = tape

        def forward(self):
            pass

        def backward(self):
            self.tape.backward()

    tape = tc.Tape()
    tape.record_op(Nested(tape))
    with pytest.raises(RuntimeError, match="re-entran"):
        tape.backward()
    tape.reset()


@pytest.mark.parametrize("kind", ["str", "bytes", "Path", "PathLike"])
def test_weights_paths_accept_str_bytes_and_path_like(tmp_path, kind):
    class Fspath:
        def __init__(self, p):
            self.p = p

        def __fspath__(self):
            return self.p

    target = str(tmp_path / "w.tvk")
    path = {
        "str": target,
        "bytes": os.fsencode(target),
        "Path": pathlib.Path(target),
        "PathLike": Fspath(target),
    }[kind]
    model = Net()
    model.save_weights(path)
    other = Net()
    other.load_weights(filepath=path)
    np.testing.assert_array_equal(other.dense.get_weights(), model.dense.get_weights())


def test_save_through_a_dangling_symlink_writes_its_target(tmp_path):
    link = tmp_path / "link.tvk"
    os.symlink("sub/target.tvk", str(link))
    (tmp_path / "sub").mkdir()
    Net().save_weights(str(link))
    assert link.is_symlink()
    assert (tmp_path / "sub" / "target.tvk").stat().st_size == 8 + 16 + 24 + 16 + 8
