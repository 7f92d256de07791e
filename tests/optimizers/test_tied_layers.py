"""A layer that a model uses twice (tied weights). parameters() lists the layer's
tensors at both places, as the model registers them; training steps and
penalises each tensor once, with the gradient that backward summed over both
uses. So a tied model trains bit for bit as the same model with the layer
registered once, and as PyTorch trains a module used twice."""

import numpy as np
import pytest
from support.models import UsedTwice, clipped, dense

import tarvok
import tarvok_core as tc

F32 = np.float32
_rng = np.random.default_rng(5)
W = (_rng.normal(size=(4, 4)) * 0.5).astype(F32)
B = (_rng.normal(size=(1, 4)) * 0.1).astype(F32)
X = _rng.normal(size=(12, 4)).astype(F32)
Y = _rng.normal(size=(12, 4)).astype(F32)
L2 = 0.1

# Models whose forward is layer, ReLU, layer and whose parameters() lists the
# layer's weights and bias twice: at positions 0, 1 and again at 2, 3.
TIED = {
    "Sequential": lambda layer: tarvok.Sequential(layer, tc.ReLULayer(), layer),
    "nested Sequential": lambda layer: tarvok.Sequential(
        tarvok.Sequential(layer, tc.ReLULayer()), layer
    ),
    "Module registering it twice": lambda layer: UsedTwice(layer, registrations=2),
}

OPTIMIZERS = {
    "SGD": lambda: tc.SGD(0.05),
    "Adam": lambda: tc.Adam(0.01),
    "MomentumSGD": lambda: tc.MomentumSGD(0.05, momentum=0.9, nesterov=True),
    "ScaledStepAdam": lambda: tc.ScaledStepAdam(0.01),
    "AdamW": lambda: tc.AdamW(0.01, weight_decay=0.2),
    # The norm counts the tied tensor's gradient once.
    "SGD clipped": lambda: clipped(tc.SGD(0.05), 0.1),
    "AdamW clipped": lambda: clipped(tc.AdamW(0.01), 0.1),
}

# Each is given the positions of the weight matrices it is to penalise.
PENALTIES = {
    "no penalty": lambda positions: None,
    "L2Regularizer": lambda positions: tc.L2Regularizer(L2),
    "WeightL2Regularizer": lambda positions: tc.WeightL2Regularizer(0.5, positions),
}


def _train(model, optimizer, regularizer):
    """The losses of a trace, the rest of the epoch and a second epoch."""
    graph = tc.JITGraph(model, optimizer, tc.MSELoss(), regularizer)
    loader = tc.DataLoader(X, Y, batch_size=4, shuffle=False)
    losses = [graph.trace_batch(loader), graph.fast_loop(loader)]
    loader.reset()
    losses.append(graph.fast_loop(loader))
    return losses


@pytest.mark.parametrize("penalty", PENALTIES)
@pytest.mark.parametrize("optimizer", OPTIMIZERS)
@pytest.mark.parametrize("tied", TIED)
def test_a_tied_layer_is_stepped_and_penalised_once(tied, optimizer, penalty):
    tied_layer, once_layer = dense(W, B), dense(W, B)
    model = TIED[tied](tied_layer)
    assert len(model.parameters()) == 4  # listed where it is registered
    # The weights are chosen at both of their positions, and still penalised once.
    tied_losses = _train(model, OPTIMIZERS[optimizer](), PENALTIES[penalty]([0, 2]))
    reference = UsedTwice(once_layer, registrations=1)
    once_losses = _train(reference, OPTIMIZERS[optimizer](), PENALTIES[penalty]([0]))
    assert tied_losses == once_losses
    assert not np.array_equal(tied_layer.parameters()[0].data, W)
    for p, q in zip(tied_layer.parameters(), once_layer.parameters()):
        np.testing.assert_array_equal(p.data, q.data)


# (ours, PyTorch's, the gradients' norm limit). Where a limit applies, PyTorch's
# loss carries the penalty, so that the norm it clips is of the gradient our step
# sees (the regularizer's part included); elsewhere its optimizer adds it.
TORCH_OPTIMIZERS = {
    "SGD": (
        lambda: tc.SGD(0.05),
        lambda torch, params: torch.optim.SGD(params, lr=0.05, weight_decay=L2),
        None,
    ),
    "Adam": (
        lambda: tc.Adam(0.01),
        lambda torch, params: torch.optim.Adam(params, lr=0.01, weight_decay=L2),
        None,
    ),
    "AdamW clipped": (
        lambda: tc.AdamW(0.01, weight_decay=0.2),
        lambda torch, params: torch.optim.AdamW(params, lr=0.01, weight_decay=float(F32(0.2))),
        0.5,
    ),
}


@pytest.mark.parametrize("optimizer", TORCH_OPTIMIZERS)
@pytest.mark.parametrize("tied", TIED)
def test_a_tied_layer_trains_as_pytorch_trains_a_module_used_twice(tied, optimizer):
    torch = pytest.importorskip("torch")
    ours, theirs, limit = TORCH_OPTIMIZERS[optimizer]
    layer = dense(W, B)
    graph = tc.JITGraph(
        TIED[tied](layer), clipped(ours(), limit), tc.MSELoss(), tc.L2Regularizer(L2)
    )
    batches = [slice(4 * (b % 3), 4 * (b % 3) + 4) for b in range(6)]

    def one_batch(rows):
        return tc.DataLoader(X[rows], Y[rows], batch_size=4, shuffle=False)

    losses = [graph.trace_batch(one_batch(batches[0]))]
    losses += [graph.fast_loop(one_batch(rows))[0] for rows in batches[1:]]

    linear = torch.nn.Linear(4, 4)
    with torch.no_grad():
        linear.weight.copy_(torch.from_numpy(W.T.copy()))
        linear.bias.copy_(torch.from_numpy(B[0]))
    net = torch.nn.Sequential(linear, torch.nn.ReLU(), linear)
    assert len(list(net.parameters())) == 2  # PyTorch lists a tensor once
    step = theirs(torch, net.parameters())
    expected = []
    for rows in batches:
        x, y = torch.from_numpy(X[rows]), torch.from_numpy(Y[rows])
        step.zero_grad()
        loss = ((net(x) - y) ** 2).sum() / 4
        penalty = sum((p**2).sum() for p in net.parameters()) * L2 / 2
        if limit is not None:
            loss = loss + penalty
        loss.backward()
        if limit is not None:
            norm = torch.nn.utils.clip_grad_norm_(net.parameters(), limit)
            assert norm > limit
            expected.append(loss.item())
        else:
            expected.append(loss.item() + penalty.item())
        step.step()

    np.testing.assert_allclose(losses, expected, rtol=2e-6)
    w, b = layer.parameters()
    np.testing.assert_allclose(w.data, linear.weight.detach().numpy().T, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(b.data[0], linear.bias.detach().numpy(), rtol=1e-5, atol=1e-6)
