"""The losses' options (label smoothing and class weights of the softmax
cross-entropy, the positive weights of the binary cross-entropy) and HuberLoss:
values and seeded gradients against PyTorch, with and without sample weights; the
defaults keep the original arithmetic; bad arguments are refused."""

import math

import numpy as np
import pytest

import tarvok_core as tc

torch = pytest.importorskip("torch")

F32 = np.float32
RNG = np.random.default_rng(21)
ROWS, CLASSES = 9, 4
LOGITS = RNG.normal(0, 2.5, (ROWS, CLASSES)).astype(F32)
LABELS = RNG.integers(0, CLASSES, ROWS)
# Rows whose softmax (or sigmoid) is near 1 where the target is: the gradient there
# is a small difference that must keep its digits.
CONFIDENT = (LOGITS + 9.0 * np.eye(CLASSES, dtype=F32)[LABELS]).astype(F32)
ONE_HOT = np.eye(CLASSES, dtype=F32)[LABELS]
SOFT = RNG.dirichlet(np.ones(CLASSES), ROWS).astype(F32)
BITS = (RNG.uniform(0, 1, (ROWS, CLASSES)) > 0.6).astype(F32)
# Errors on both sides of every delta below, and exactly at 1.
REAL = (LOGITS + RNG.normal(0, 1.5, (ROWS, CLASSES))).astype(F32)
REAL[0, 0] = LOGITS[0, 0] - 1.0
SAMPLE = RNG.uniform(0.2, 3.0, ROWS).astype(F32)
CLASS_WEIGHT = [0.5, 2.0, 1.25, 0.0]
POS_WEIGHT = [3.0, 0.5, 1.0, 0.0]


def _t(a):
    return torch.tensor(np.asarray(a, np.float64))


def _labels(targets):
    return torch.tensor(targets.argmax(axis=1))


# Each case: the engine loss, its targets, and the PyTorch reference of the batch
# loss given the logits, the targets and the sample weights (None: the plain mean).
# With sample weights, and for soft targets under class weights, PyTorch's
# per-row losses are combined by hand: a row counts its sample weight times, and the
# denominator is the targets' total weight.
def _cross_entropy(label_smoothing, class_weight, soft, logits=LOGITS):
    weight = None if class_weight is None else _t(class_weight)

    def reference(z, t, a):
        if not soft:
            rows = torch.nn.functional.cross_entropy(
                z, _labels(t), weight=weight, label_smoothing=label_smoothing, reduction="none"
            )
            if a is None:
                return torch.nn.functional.cross_entropy(
                    z, _labels(t), weight=weight, label_smoothing=label_smoothing
                )
        else:
            rows = torch.nn.functional.cross_entropy(
                z, _t(t), weight=weight, label_smoothing=label_smoothing, reduction="none"
            )
        a = torch.ones(len(t), dtype=torch.float64) if a is None else _t(a)
        mass = _t(t) @ weight if weight is not None else torch.ones(len(t), dtype=torch.float64)
        return (a * rows).sum() / (a * mass).sum()

    def make():
        return tc.SoftmaxCrossEntropyLoss(
            label_smoothing=label_smoothing, class_weight=class_weight
        )

    return make, SOFT if soft else ONE_HOT, reference, logits


def _huber(delta):
    def reference(z, t, a):
        if a is None:
            return torch.nn.HuberLoss(delta=delta)(z, _t(t))
        rows = torch.nn.HuberLoss(delta=delta, reduction="none")(z, _t(t)).mean(dim=1)
        return (_t(a) * rows).sum() / _t(a).sum()

    return (lambda: tc.HuberLoss(delta)), REAL, reference, LOGITS


def _binary(pos_weight, logits=LOGITS):
    def reference(z, t, a):
        elements = torch.nn.BCEWithLogitsLoss(pos_weight=_t(pos_weight), reduction="none")
        rows = elements(z, _t(t)).sum(dim=1)  # summed over columns, as the engine's
        a = torch.ones(len(t), dtype=torch.float64) if a is None else _t(a)
        return (a * rows).sum() / a.sum()

    targets = ONE_HOT if logits is CONFIDENT else BITS
    return (lambda: tc.BinaryCrossEntropyLoss(pos_weight=pos_weight)), targets, reference, logits


CASES = {
    "smoothing": _cross_entropy(0.1, None, soft=False),
    "smoothing_soft": _cross_entropy(0.35, None, soft=True),
    "class_weight": _cross_entropy(0.0, CLASS_WEIGHT, soft=False),
    "class_weight_smoothing": _cross_entropy(0.2, CLASS_WEIGHT, soft=False),
    "class_weight_soft": _cross_entropy(0.05, CLASS_WEIGHT, soft=True),
    "confident": _cross_entropy(0.0, CLASS_WEIGHT, soft=False, logits=CONFIDENT),
    "confident_smoothing": _cross_entropy(0.001, None, soft=False, logits=CONFIDENT),
    "huber": _huber(1.0),
    "huber_narrow": _huber(0.3),
    "huber_wide": _huber(4.0),
    "pos_weight": _binary(POS_WEIGHT),
    "pos_weight_confident": _binary(POS_WEIGHT, logits=CONFIDENT),
}


@pytest.mark.parametrize("weighted", [False, True], ids=["mean", "weighted"])
@pytest.mark.parametrize("name", sorted(CASES))
def test_value_and_gradient_match_torch(tape, name, weighted):
    make, targets, reference, logits = CASES[name]
    p = tape.push_tensor(logits)
    t = tape.push_tensor(targets, requires_grad=False)
    p.grad[...] = 99.0  # overwritten, never added to
    loss = make().forward_weighted(p, t, SAMPLE) if weighted else make().forward(p, t)

    z = _t(logits).requires_grad_()
    expected = reference(z, targets, SAMPLE if weighted else None)
    expected.backward()
    assert loss == pytest.approx(expected.item(), rel=1e-6)
    np.testing.assert_allclose(p.grad, z.grad.numpy(), rtol=1e-5, atol=1e-8)
    np.testing.assert_array_equal(p.data, logits)  # only read


@pytest.mark.parametrize("name", sorted(CASES))
def test_without_a_gradient_the_value_is_the_same(tape, name):
    make, targets, _, logits = CASES[name]
    with_grad = tape.push_tensor(logits)
    without = tape.push_tensor(logits, requires_grad=False)
    t = tape.push_tensor(targets, requires_grad=False)
    assert make().forward(without, t) == make().forward(with_grad, t)


@pytest.mark.parametrize(
    "default, spelled_out",
    [
        (tc.SoftmaxCrossEntropyLoss, lambda: tc.SoftmaxCrossEntropyLoss(label_smoothing=0.0)),
        (
            tc.SoftmaxCrossEntropyLoss,
            lambda: tc.SoftmaxCrossEntropyLoss(label_smoothing=0, class_weight=None),
        ),
        (tc.BinaryCrossEntropyLoss, lambda: tc.BinaryCrossEntropyLoss(pos_weight=None)),
    ],
    ids=["no_smoothing", "no_smoothing_no_weights", "no_pos_weight"],
)
@pytest.mark.parametrize("targets", [ONE_HOT, SOFT, BITS], ids=["one_hot", "soft", "bits"])
def test_the_defaults_keep_the_original_arithmetic(tape, default, spelled_out, targets):
    # All-one class weights give the same values within rounding, by other
    # arithmetic: the defaults must not take that path.
    results = []
    for make in (default, spelled_out):
        p = tape.push_tensor(LOGITS)
        t = tape.push_tensor(targets, requires_grad=False)
        results.append((make().forward(p, t), make().forward_weighted(p, t, SAMPLE), p.grad))
    assert results[0][:2] == results[1][:2]
    np.testing.assert_array_equal(results[0][2], results[1][2])


def test_all_one_class_weights_give_the_unweighted_loss(tape):
    p = tape.push_tensor(LOGITS)
    t = tape.push_tensor(ONE_HOT, requires_grad=False)
    plain = tc.SoftmaxCrossEntropyLoss().forward(p, t)
    grad = p.grad.copy()
    ones = tc.SoftmaxCrossEntropyLoss(class_weight=np.ones(CLASSES)).forward(p, t)
    assert ones == pytest.approx(plain, rel=1e-6)
    np.testing.assert_allclose(p.grad, grad, rtol=1e-5, atol=1e-8)


def test_huber_of_an_empty_batch_is_nan(tape):
    p = tape.push_tensor(np.zeros((0, 3), F32))
    assert math.isnan(tc.HuberLoss().forward(p, tape.push_tensor(np.zeros((0, 3), F32))))
    assert p.grad.shape == (0, 3)


SCE = "SoftmaxCrossEntropyLoss"


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: tc.SoftmaxCrossEntropyLoss(label_smoothing=1.0), "label_smoothing must be in"),
        (lambda: tc.SoftmaxCrossEntropyLoss(label_smoothing=-0.1), r"\[0, 1\), got -0\.1\."),
        (lambda: tc.SoftmaxCrossEntropyLoss(label_smoothing=math.nan), "got nan"),
        (lambda: tc.SoftmaxCrossEntropyLoss(label_smoothing=1 - 1e-12), "label_smoothing"),
        (lambda: tc.SoftmaxCrossEntropyLoss(class_weight=[]), "class_weight needs one weight"),
        (lambda: tc.SoftmaxCrossEntropyLoss(class_weight=[1, -2]), "got -2.0 at position 1"),
        (lambda: tc.SoftmaxCrossEntropyLoss(class_weight=[1, math.inf]), "class_weight must"),
        (lambda: tc.SoftmaxCrossEntropyLoss(class_weight=[1, 1e39]), "float32 weights"),
        (lambda: tc.SoftmaxCrossEntropyLoss(class_weight=[0, 0]), "weighs every class 0"),
        (lambda: tc.HuberLoss(0.0), "HuberLoss: delta must be a positive, finite number, got 0.0"),
        (lambda: tc.HuberLoss(delta=-1), "delta must be"),
        (lambda: tc.HuberLoss(math.inf), "got inf"),
        (lambda: tc.HuberLoss(1e-300), "got 1e-300"),  # 0 in float32
        (lambda: tc.BinaryCrossEntropyLoss(pos_weight=[math.nan]), "pos_weight must hold"),
        (lambda: tc.BinaryCrossEntropyLoss(pos_weight=[-1.0]), "pos_weight must hold"),
    ],
)
def test_bad_arguments_are_refused(make, message):
    with pytest.raises(ValueError, match=message):
        make()


@pytest.mark.parametrize(
    "make, targets, message",
    [
        (
            lambda: tc.SoftmaxCrossEntropyLoss(class_weight=[1.0, 2.0, 3.0]),
            ONE_HOT,
            rf"{SCE}: class_weight has 3 weights but the predictions have 4 columns",
        ),
        (
            lambda: tc.BinaryCrossEntropyLoss(pos_weight=[1.0] * 5),
            BITS,
            "pos_weight has 5 weights but the predictions have 4 columns",
        ),
    ],
    ids=["class_weight", "pos_weight"],
)
@pytest.mark.parametrize("weighted", [False, True], ids=["mean", "weighted"])
def test_weights_for_another_number_of_columns_are_refused_before_writing(
    tape, make, targets, message, weighted
):
    p = tape.push_tensor(LOGITS)
    t = tape.push_tensor(targets, requires_grad=False)
    p.grad[...] = 6.0
    with pytest.raises(ValueError, match=message):
        make().forward_weighted(p, t, SAMPLE) if weighted else make().forward(p, t)
    np.testing.assert_array_equal(p.grad, np.full(LOGITS.shape, 6.0, F32))


@pytest.mark.parametrize("weighted", [False, True], ids=["mean", "weighted"])
def test_a_batch_weighing_nothing_under_class_weights_is_refused(tape, weighted):
    # Every row is of the class that weighs 0: the mean would be 0 / 0.
    targets = np.eye(CLASSES, dtype=F32)[np.full(ROWS, 3)]
    p = tape.push_tensor(LOGITS)
    t = tape.push_tensor(targets, requires_grad=False)
    p.grad[...] = 6.0
    loss = tc.SoftmaxCrossEntropyLoss(class_weight=CLASS_WEIGHT)
    with pytest.raises(RuntimeError, match=f"{SCE}: the batch's targets weigh 0 in all"):
        loss.forward_weighted(p, t, SAMPLE) if weighted else loss.forward(p, t)
    np.testing.assert_array_equal(p.grad, np.full(LOGITS.shape, 6.0, F32))


def test_the_options_are_keyword_only():
    with pytest.raises(TypeError):
        tc.SoftmaxCrossEntropyLoss(0.1)
    with pytest.raises(TypeError):
        tc.BinaryCrossEntropyLoss([1.0])
