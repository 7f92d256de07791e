"""DataLoader: batch sizes, row pairing, copies, refusals and the seeded shuffle;
IndexedDataLoader: rows served in an order chosen by the caller; iterating over a
loader from Python.

Batches are observed through a JITGraph, as the native loops receive them: every
`trace_batch` takes exactly one batch from the loader and runs the model's Python
`forward` on it, where a recording model keeps a copy. The tests of iteration
compare what Python receives with that.
"""

import numpy as np
import pytest
from support.mt19937 import MT19937
from support.process import run_python

import tarvok_core as tc


class Recorder(tc.Module):
    """Keeps a copy of every batch it sees; returns the input, or `layer`'s output."""

    def __init__(self, layer=None):
        tc.Module.__init__(self)
        self.seen = []
        self.layer = layer
        if layer is not None:
            self.add_module(layer)

    def forward(self, tape, x):
        self.seen.append(x.data.copy())
        if self.layer is None:
            return x
        return self.layer(tape, x)


def make_graph(model):
    # SGD with a zero step keeps any parameters fixed while batches are read.
    return tc.JITGraph(model, tc.SGD(learning_rate=0.0), tc.MSELoss())


def walk_epoch(graph, loader, recorder):
    """The batches left in the loader's epoch, in order.

    The targets are built so that every batch's loss is 0 exactly when each
    target row travels with its own feature row.
    """
    batches = []
    while True:
        before = len(recorder.seen)
        loss = graph.trace_batch(loader)
        if len(recorder.seen) == before:
            assert loss == 0.0  # no batch: nothing ran
            return batches
        assert loss == 0.0, "a target row was separated from its feature row"
        batches.append(recorder.seen[-1])


def numbered_rows(n):
    # Row i holds (i, 100 + i), so a batch names its rows exactly.
    i = np.arange(n, dtype=np.float32)
    return np.stack([i, 100 + i], axis=1)


def row_ids(batches):
    if not batches:
        return []
    return [int(v) for v in np.concatenate(batches)[:, 0]]


def walker(X, y=None, **loader_args):
    recorder = Recorder()
    graph = make_graph(recorder)
    loader = tc.DataLoader(X, X.copy() if y is None else y, **loader_args)
    return graph, loader, recorder


@pytest.mark.parametrize(
    "n, batch_size, drop_last, sizes",
    [
        (5, 2, False, [2, 2, 1]),
        (5, 2, True, [2, 2]),
        (6, 2, True, [2, 2, 2]),  # nothing to drop
        (3, 8, False, [3]),  # one short batch of everything
        (3, 8, True, []),  # not even one full batch
        (0, 2, False, []),
        (0, 2, True, []),
    ],
)
def test_batches_cover_rows_in_order_without_shuffle(n, batch_size, drop_last, sizes):
    X = numbered_rows(n)
    graph, loader, rec = walker(X, batch_size=batch_size, shuffle=False, drop_last=drop_last)
    batches = walk_epoch(graph, loader, rec)
    assert [b.shape[0] for b in batches] == sizes
    assert row_ids(batches) == list(range(sum(sizes)))
    assert all(b.shape[1] == 2 for b in batches)


def test_unshuffled_epochs_repeat_and_reset_rewinds_mid_epoch():
    X = numbered_rows(5)
    graph, loader, rec = walker(X, batch_size=2, shuffle=False)
    graph.trace_batch(loader)  # serve rows 0 and 1 only
    loader.reset()
    assert row_ids(walk_epoch(graph, loader, rec)) == [0, 1, 2, 3, 4]
    # The epoch is over and stays over until the next reset.
    assert walk_epoch(graph, loader, rec) == []
    loader.reset()
    assert row_ids(walk_epoch(graph, loader, rec)) == [0, 1, 2, 3, 4]


def test_loader_keeps_its_own_copies_of_the_arrays():
    X = numbered_rows(4)
    y = X.copy()
    graph, loader, rec = walker(X, y, batch_size=4, shuffle=False)
    X[:] = -1.0
    y[:] = -2.0
    (batch,) = walk_epoch(graph, loader, rec)
    np.testing.assert_array_equal(batch, numbered_rows(4))


def test_features_and_targets_keep_their_own_column_counts():
    # Features of 3 columns, targets of 1: a dense layer picks column 2 out of
    # the features, which the targets hold, so each batch's loss is 0 only when
    # the target batch has 1 column and the rows still pair up.
    X = np.array([[0, 1, 2], [3, 4, 5], [6, 7, 8]], dtype=np.float32)
    y = X[:, 2:3].copy()
    picker = tc.DenseLayer(3, 1)
    picker.parameters()[0].data = [[0.0], [0.0], [1.0]]
    rec = Recorder(picker)
    graph = make_graph(rec)
    loader = tc.DataLoader(X, y, batch_size=2, shuffle=False)
    batches = walk_epoch(graph, loader, rec)
    assert [b.shape for b in batches] == [(2, 3), (1, 3)]


def test_one_dimensional_arrays_become_single_column_rows():
    values = np.array([3.0, 1.0, 2.0])
    graph, loader, rec = walker(values, values.copy(), batch_size=2, shuffle=False)
    batches = walk_epoch(graph, loader, rec)
    assert [b.tolist() for b in batches] == [[[3.0], [1.0]], [[2.0]]]


def test_different_row_counts_are_refused():
    with pytest.raises(RuntimeError) as excinfo:
        tc.DataLoader(np.zeros((3, 2)), np.zeros((4, 1)), 2)
    assert str(excinfo.value) == "Features and Targets must have same row count."


def test_zero_batch_size_is_refused():
    # A zero-row batch would never advance the loader, so a training loop
    # over it would never end.
    with pytest.raises(RuntimeError) as excinfo:
        tc.DataLoader(np.zeros((3, 2)), np.zeros((3, 1)), 0)
    assert str(excinfo.value) == "Batch size must be greater than zero."


@pytest.mark.parametrize("batch_size", [-1, -(2**63)])
@pytest.mark.parametrize("loader", [tc.DataLoader, tc.IndexedDataLoader])
def test_negative_batch_size_is_refused_as_zero_is(loader, batch_size):
    with pytest.raises(RuntimeError) as excinfo:
        loader(np.zeros((3, 2)), np.zeros((3, 1)), batch_size)
    assert str(excinfo.value) == "Batch size must be greater than zero."


# --- seeded shuffling -------------------------------------------------------


def model_epoch_orders(rng, n, epochs):
    """Rows in serving order for `epochs` shuffling resets, drawing from `rng`.

    Each reset shuffles the loader's persistent index list in place: for
    i = 1 .. n-1 draw j uniformly from 0..i by rejection, then swap entries i
    and j. Row r is then served at epoch position indices[r].
    """
    top = 0xFFFFFFFF
    indices = list(range(n))
    orders = []
    for _ in range(epochs):
        for i in range(1, n):
            k = i + 1
            while True:
                r = rng.next()
                if r // k < top // k or top % k == k - 1:
                    break
            j = r % k
            if j != i:
                indices[i], indices[j] = indices[j], indices[i]
        order = [0] * n
        for row, position in enumerate(indices):
            order[position] = row
        orders.append(order)
    return orders


def test_reference_generator_gives_the_published_mt19937_outputs():
    # The shuffle checks below are only as good as this reference.
    rng = MT19937(5489)
    assert rng.next() == 3499211612
    for _ in range(9998):
        rng.next()
    assert rng.next() == 4123659995


@pytest.mark.parametrize("n, batch_size", [(10, 4), (7, 3), (2, 1), (1, 1)])
@pytest.mark.parametrize("layer_before", [False, True], ids=["fresh", "after_dense_init"])
def test_shuffled_order_follows_the_engine_generator(n, batch_size, layer_before):
    seed = 20240611
    tc.set_seed(seed)
    rng = MT19937(seed)
    if layer_before:
        # Weight initialisation shares the generator: one draw per weight.
        tc.DenseLayer(2, 3)
        rng.take(6)
    X = numbered_rows(n)
    recorder = Recorder()
    graph = make_graph(recorder)
    loader = tc.DataLoader(X, X.copy(), batch_size=batch_size, shuffle=True)
    expected = model_epoch_orders(rng, n, 4)

    seen = [row_ids(walk_epoch(graph, loader, recorder))]
    for _ in range(3):
        loader.reset()  # each reset reshuffles the previous order again
        seen.append(row_ids(walk_epoch(graph, loader, recorder)))
    assert seen == expected
    if n >= 7:
        # Guard: an order that is its own inverse could not tell "row r goes to
        # position indices[r]" from "position p gets row indices[p]".
        inverses = [[order.index(p) for p in range(n)] for order in expected]
        assert inverses != expected


def test_loaders_that_do_not_shuffle_leave_the_generator_alone():
    seed = 77
    tc.set_seed(seed)
    # None of these draws: no shuffling, no rows, or a single row (position 0
    # is never a swap target).
    quiet = [
        tc.DataLoader(numbered_rows(6), numbered_rows(6), 2, shuffle=False),
        tc.DataLoader(np.zeros((0, 2)), np.zeros((0, 2)), 2, shuffle=True),
        tc.DataLoader(numbered_rows(1), numbered_rows(1), 1, shuffle=True),
    ]
    for loader in quiet:
        loader.reset()
        loader.reset()
    # So a shuffling loader made now sees the generator as set_seed left it.
    X = numbered_rows(9)
    graph, probe, rec = walker(X, batch_size=9, shuffle=True)
    expected = model_epoch_orders(MT19937(seed), 9, 1)
    assert [row_ids(walk_epoch(graph, probe, rec))] == expected


def test_same_seed_gives_the_same_batches():
    def run():
        tc.set_seed(4242)
        X = numbered_rows(8)
        graph, loader, rec = walker(X, batch_size=3, shuffle=True)
        first = walk_epoch(graph, loader, rec)
        loader.reset()
        return first + walk_epoch(graph, loader, rec)

    first_run = run()
    second_run = run()
    assert [b.tolist() for b in first_run] == [b.tolist() for b in second_run]
    # A shuffled epoch still serves every row exactly once.
    assert sorted(row_ids(first_run[:3])) == list(range(8))


# --- rows chosen by the caller ----------------------------------------------


def indexed_walker(n, batch_size=2):
    recorder = Recorder()
    X = numbered_rows(n)
    return make_graph(recorder), tc.IndexedDataLoader(X, X.copy(), batch_size), recorder


def test_indexed_loader_serves_the_selected_rows_in_their_order():
    graph, loader, rec = indexed_walker(5)
    assert row_ids(walk_epoch(graph, loader, rec)) == [0, 1, 2, 3, 4]  # before any selection
    # Repeats, and more rows than the data holds, are served as given.
    for rows in ([3, 0, 4], [4, 4, 1, 0, 2, 2, 3], [], [2, 1, 0, 3, 4, 1]):
        loader.select(np.array(rows, dtype=np.int64))
        batches = walk_epoch(graph, loader, rec)
        assert row_ids(batches) == rows
        assert [b.shape[0] for b in batches] == [2] * (len(rows) // 2) + [1] * (len(rows) % 2)


def test_indexed_loader_reset_rewinds_the_selection_and_select_restarts():
    graph, loader, rec = indexed_walker(6)
    loader.select(np.array([5, 3, 1, 0]))
    graph.trace_batch(loader)  # rows 5 and 3
    loader.reset()
    assert row_ids(walk_epoch(graph, loader, rec)) == [5, 3, 1, 0]
    loader.reset()
    assert row_ids(walk_epoch(graph, loader, rec)) == [5, 3, 1, 0]
    graph.trace_batch(loader)
    loader.select(np.array([2, 4], dtype=np.int32))  # mid-epoch: the new selection from its start
    assert row_ids(walk_epoch(graph, loader, rec)) == [2, 4]


def test_indexed_loader_keeps_targets_and_weights_with_their_rows():
    # Losses batch by batch against a plain loader given the selected rows: any
    # target or weight served beside the wrong row changes a weighted MSE.
    rng = np.random.default_rng(3)
    X = rng.standard_normal((9, 3)).astype(np.float32)
    y = rng.standard_normal((9, 3)).astype(np.float32)
    w = rng.uniform(0.1, 3.0, 9).astype(np.float32)
    rows = np.array([8, 2, 2, 5, 0, 7, 1])
    indexed = tc.IndexedDataLoader(X, y, 3, sample_weight=w)
    indexed.select(rows)
    plain = tc.DataLoader(X[rows], y[rows], 3, shuffle=False, sample_weight=w[rows])

    def losses(loader):
        graph = make_graph(Recorder())
        return [graph.trace_batch(loader) for _ in range(3)]

    assert losses(indexed) == losses(plain)
    assert losses(plain) != losses(tc.DataLoader(X[rows], y[rows], 3, shuffle=False))


@pytest.mark.parametrize(
    "rows, error, message",
    [
        (np.array([0, 5]), IndexError, "Row index 5 is out of range for a loader of 5 rows."),
        (np.array([-1]), IndexError, "Row index -1 is out of range for a loader of 5 rows."),
        (
            np.zeros((2, 1), dtype=np.int64),
            ValueError,
            "IndexedDataLoader.select: rows must be a one-dimensional array of row indices, "
            "got 2 dimensions.",
        ),
        (np.array([0.0, 1.0]), TypeError, None),  # fractional indices are not cast
    ],
)
def test_indexed_loader_refuses_bad_rows_and_keeps_its_selection(rows, error, message):
    graph, loader, rec = indexed_walker(5)
    loader.select(np.array([4, 2]))
    with pytest.raises(error) as excinfo:
        loader.select(rows)
    if message is not None:
        assert str(excinfo.value) == message
    assert row_ids(walk_epoch(graph, loader, rec)) == [4, 2]


_RESELECT_DURING_REPLAY = """
import json, threading, time
import numpy as np
import tarvok_core as tc

rng = np.random.default_rng(0)
n, width = 4096, 2304  # 36 MiB: allocated and released by mmap, never kept by malloc
X = rng.standard_normal((n, width)).astype(np.float32)
Y = np.eye(10, dtype=np.float32)[rng.integers(0, 10, n)]
graph = tc.JITGraph(tc.DenseLayer(width, 10), tc.SGD(0.0), tc.SoftmaxCrossEntropyLoss())
graph.trace_batch(tc.DataLoader(X[:1024], Y[:1024], 1024, shuffle=False))
longer = rng.integers(0, n, 2 * n)
for _ in range(6):
    loader = tc.IndexedDataLoader(X, Y, 1024)
    loader.select(longer[:n])
    replay = threading.Thread(target=lambda: [graph.fast_loop(loader) for _ in range(4)])
    replay.start()
    time.sleep(0.002 * rng.random())
    loader.select(longer)  # a longer selection moves the loader to larger storage
    replay.join()
print(json.dumps("survived"))
"""


def test_reselecting_while_a_graph_replays_from_another_thread_is_safe():
    # The graph copies batches with the interpreter lock released; without the
    # loader's own lock it read the storage the selection had just released.
    assert run_python(_RESELECT_DURING_REPLAY, timeout=120) == "survived"


# --- iterating from Python --------------------------------------------------


def test_a_loop_serves_the_epochs_batches_as_the_graph_sees_them():
    X = numbered_rows(5)
    y = X * 2
    loader = tc.DataLoader(X, y, batch_size=2, shuffle=False)
    batches = list(loader)
    assert [tuple(b[0].shape) for b in batches] == [(2, 2), (2, 2), (1, 2)]
    for features, targets in batches:
        assert features.dtype == targets.dtype == np.float32
        np.testing.assert_array_equal(targets, features * 2)
    assert row_ids([features for features, _ in batches]) == [0, 1, 2, 3, 4]
    # drop_last holds for a loop as for the graph.
    short = tc.DataLoader(X, y, batch_size=2, shuffle=False, drop_last=True)
    assert [len(features) for features, _ in short] == [2, 2]


def test_each_loop_is_a_new_epoch_shuffled_as_reset_shuffles():
    def seeded_loader():
        tc.set_seed(11)
        return tc.DataLoader(numbered_rows(9), numbered_rows(9), batch_size=4)

    looped = seeded_loader()
    first = [features for features, _ in looped]
    second = [features for features, _ in looped]
    # The same epochs walked by a graph after a reset each.
    rec = Recorder()
    graph = make_graph(rec)
    walked = seeded_loader()
    expected = []
    for _ in range(2):
        walked.reset()
        expected.append(walk_epoch(graph, walked, rec))
    assert [b.tolist() for b in first] == [b.tolist() for b in expected[0]]
    assert [b.tolist() for b in second] == [b.tolist() for b in expected[1]]
    assert row_ids(first) != row_ids(second)
    assert sorted(row_ids(first)) == sorted(row_ids(second)) == list(range(9))


def test_a_loop_and_the_graph_share_the_loaders_position():
    X = numbered_rows(6)
    graph, loader, rec = walker(X, batch_size=2, shuffle=False)
    assert iter(loader) is loader  # starts the epoch
    graph.trace_batch(loader)  # rows 0 and 1
    features, _ = next(loader)
    assert row_ids([features]) == [2, 3]
    assert row_ids(walk_epoch(graph, loader, rec)) == [4, 5]
    # The epoch is over, for next() too, until a reset or a new loop.
    with pytest.raises(StopIteration):
        next(loader)
    loader.reset()
    assert row_ids([next(loader)[0]]) == [0, 1]


def test_batches_are_copies_and_weights_come_as_a_third_column():
    X = numbered_rows(3)
    weights = np.array([1.0, 2.0, 3.0], np.float32)
    loader = tc.DataLoader(X, X.copy(), batch_size=2, shuffle=False, sample_weight=weights)
    (f1, t1, w1), (f2, t2, w2) = loader
    assert w1.tolist() == [[1.0], [2.0]] and w2.tolist() == [[3.0]]
    assert row_ids([f1, f2]) == row_ids([t1, t2]) == [0, 1, 2]
    f1[:] = -1.0
    t1[:] = -1.0
    assert [row_ids([features]) for features, _, _ in loader] == [[0, 1], [2]]


def test_an_indexed_loader_loops_over_its_selection():
    loader = tc.IndexedDataLoader(numbered_rows(6), numbered_rows(6), 2)
    loader.select(np.array([5, 0, 3], dtype=np.int64))
    for _ in range(2):  # every loop rewinds to the start of the selection
        assert row_ids([features for features, _ in loader]) == [5, 0, 3]
