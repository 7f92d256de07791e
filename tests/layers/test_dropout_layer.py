"""DropoutLayer: inverted dropout with a fresh mask every training step, drawn
from the engine generator, and the identity whenever a runtime evaluates."""

import numpy as np
import pytest
from support.models import Sequential

import tarvok_core as tc

F32 = np.float32


def _forward(p, x, seed=None, grad=None):
    """One training forward (and backward of `grad`) on a fresh tape: the output,
    the input's gradient."""
    if seed is not None:
        tc.set_seed(seed)
    tape = tc.Tape()
    xt = tape.push_tensor(x)
    out = tc.DropoutLayer(p)(tape, xt)
    values = out.data.copy()
    if grad is not None:
        out.grad = grad
        tape.backward()
    return values, xt.grad.copy()


def test_values_and_gradient_match_torch_on_the_mask_drawn():
    torch = pytest.importorskip("torch")
    rng = np.random.default_rng(0)
    x = rng.uniform(0.5, 2.0, (64, 33)).astype(F32)  # never 0: the mask shows in the output
    g = rng.normal(size=x.shape).astype(F32)
    p = 0.3
    out, dx = _forward(p, x, seed=3, grad=g)
    kept = out != 0
    # Torch's own dropout scales what it keeps by 1 / (1 - p) in float32.
    mask = torch.tensor(kept.astype(F32)) / (1.0 - p)
    xt = torch.tensor(x, requires_grad=True)
    (xt * mask).backward(torch.tensor(g))
    np.testing.assert_allclose(out, (torch.tensor(x) * mask).numpy(), rtol=1e-6)
    np.testing.assert_allclose(dx, xt.grad.numpy(), rtol=1e-6)
    # About 1 - p of the values are kept (64 * 33 draws: 4 standard deviations).
    assert abs(kept.mean() - (1 - p)) < 4 * np.sqrt(p * (1 - p) / kept.size)


def test_each_training_step_draws_a_fresh_mask_and_set_seed_repeats_them():
    x = np.ones((40, 50), F32)
    first, _ = _forward(0.5, x, seed=7)
    second, _ = _forward(0.5, x)
    again, _ = _forward(0.5, x, seed=7)
    assert not np.array_equal(first, second)
    np.testing.assert_array_equal(first, again)


@pytest.mark.parametrize(
    "p, expected",
    [(0.0, lambda x: x), (1.0, lambda x: np.zeros_like(x))],
    ids=["never", "always"],
)
def test_the_probabilities_at_the_ends(p, expected):
    x = np.random.default_rng(1).normal(size=(5, 7)).astype(F32)
    g = np.ones_like(x)
    out, dx = _forward(p, x, seed=0, grad=g)
    np.testing.assert_array_equal(out, expected(x))
    np.testing.assert_array_equal(dx, expected(g))


@pytest.mark.parametrize("p", [-0.1, 1.5, float("nan")])
def test_a_probability_outside_zero_to_one_is_refused(p):
    with pytest.raises(ValueError, match=r"DropoutLayer: p must be a probability in \[0, 1\]"):
        tc.DropoutLayer(p)


def test_predict_evaluates_and_a_fit_repeats_under_set_seed_at_any_thread_count():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 20)).astype(F32)
    Y = rng.normal(size=(300, 2)).astype(F32)

    def fit(threads):
        before = tc.get_num_threads()
        tc.set_num_threads(threads)
        try:
            tc.set_seed(5)
            model = Sequential(
                tc.DenseLayer(20, 64), tc.ReLULayer(), tc.DropoutLayer(0.4), tc.DenseLayer(64, 2)
            )
            graph = tc.JITGraph(model, tc.Adam(0.01), tc.MSELoss())
            loader = tc.DataLoader(X, Y, 64)
            graph.trace_batch(loader)
            graph.fast_fit(loader, None, epochs=3, verbose=False)
            return model
        finally:
            tc.set_num_threads(before)

    model = fit(1)
    # predict passes values through: twice the same, and the model without dropout.
    first, _, _, last = model.layers
    plain = Sequential(first, tc.ReLULayer(), last)
    np.testing.assert_array_equal(model.predict(X), model.predict(X))
    np.testing.assert_array_equal(model.predict(X), plain.predict(X))
    for threads in (2, 3):
        for got, want in zip(fit(threads).parameters(), model.parameters()):
            assert got.data.tobytes() == want.data.tobytes(), f"{threads} threads"


def test_a_seeded_layer_draws_its_own_sequence_so_concurrent_fits_repeat():
    import threading

    rng = np.random.default_rng(0)
    X = rng.normal(size=(512, 16)).astype(F32)
    Y = rng.normal(size=(512, 2)).astype(F32)

    def fit(seed, into, at):
        dropout = tc.DropoutLayer(0.5, seed=seed)
        model = Sequential(tc.DenseLayer(16, 32), tc.ReLULayer(), dropout, tc.DenseLayer(32, 2))
        for p, value in zip(model.parameters(), weights):
            p.data = value
        graph = tc.JITGraph(model, tc.Adam(0.01), tc.MSELoss())
        loader = tc.DataLoader(X, Y, 32, shuffle=False)
        graph.trace_batch(loader)
        graph.fast_fit(loader, None, epochs=5, verbose=False)
        into[at] = [p.data.copy() for p in model.parameters()]

    tc.set_seed(0)
    initial = Sequential(tc.DenseLayer(16, 32), tc.DenseLayer(32, 2))
    weights = [p.data.copy() for p in initial.parameters()]
    alone = {}
    for seed in (1, 2):
        fit(seed, alone, seed)
    together = {}
    seeds = (1, 2, 1)
    workers = [
        threading.Thread(target=fit, args=(seed, together, i)) for i, seed in enumerate(seeds)
    ]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert not all(np.array_equal(a, b) for a, b in zip(alone[1], alone[2]))
    for i, seed in enumerate(seeds):
        for got, want in zip(together[i], alone[seed]):
            assert got.tobytes() == want.tobytes()


def test_a_seed_outside_the_generators_range_is_refused():
    with pytest.raises(ValueError, match=r"seed must be in \[0, 2\*\*32 - 1\], got -1"):
        tc.DropoutLayer(0.1, seed=-1)
