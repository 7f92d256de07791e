"""The learning-rate schedules give PyTorch's schedulers' rates, step by step, and
refuse settings that have no schedule."""

import numpy as np
import pytest

import tarvok_core as tc

# A float32 value, so that PyTorch (in doubles) and the engine start from one rate.
BASE = float(np.float32(0.05))
STEPS = 300


def _torch_rates(make_scheduler, steps):
    """The learning rate PyTorch's optimizer holds at each of `steps` steps."""
    torch = pytest.importorskip("torch")
    parameter = torch.nn.Parameter(torch.zeros(1))
    optimizer = torch.optim.SGD([parameter], lr=BASE)
    scheduler = make_scheduler(torch.optim.lr_scheduler, optimizer)
    rates = []
    for _ in range(steps):
        rates.append(optimizer.param_groups[0]["lr"])
        optimizer.step()
        scheduler.step()
    return np.array(rates)


def _warmup_then_cosine(lr, optimizer, total, warmup, min_rate):
    return lr.SequentialLR(
        optimizer,
        [
            lr.LambdaLR(optimizer, lambda step: step / warmup),
            lr.CosineAnnealingLR(optimizer, T_max=total - warmup, eta_min=min_rate),
        ],
        milestones=[warmup],
    )


# (schedule, its PyTorch scheduler, the steps to compare): cosine up to and with
# total_steps (PyTorch's cosine turns back up after it), one-cycle over its cycle.
AGAINST_TORCH = {
    "constant": (tc.ConstantSchedule(), lambda lr, o: lr.ConstantLR(o, factor=1.0), STEPS),
    "step": (tc.StepSchedule(7), lambda lr, o: lr.StepLR(o, 7), STEPS),
    "step, gamma 0.5": (tc.StepSchedule(40, 0.5), lambda lr, o: lr.StepLR(o, 40, 0.5), STEPS),
    "cosine": (
        tc.CosineSchedule(250),
        lambda lr, o: lr.CosineAnnealingLR(o, T_max=250),
        251,
    ),
    "cosine to a floor": (
        tc.CosineSchedule(STEPS, min_rate=1e-3),
        lambda lr, o: lr.CosineAnnealingLR(o, T_max=STEPS, eta_min=1e-3),
        STEPS + 1,
    ),
    "cosine with warm-up": (
        tc.CosineSchedule(STEPS, warmup_steps=30, min_rate=1e-4),
        lambda lr, o: _warmup_then_cosine(lr, o, STEPS, 30, 1e-4),
        STEPS + 1,
    ),
    "one-cycle": (
        tc.OneCycleSchedule(STEPS),
        lambda lr, o: lr.OneCycleLR(o, max_lr=BASE, total_steps=STEPS, cycle_momentum=False),
        STEPS,
    ),
    "one-cycle, other shape": (
        tc.OneCycleSchedule(201, pct_start=0.45, div_factor=10.0, final_div_factor=100.0),
        lambda lr, o: lr.OneCycleLR(
            o,
            max_lr=BASE,
            total_steps=201,
            pct_start=0.45,
            div_factor=10.0,
            final_div_factor=100.0,
            cycle_momentum=False,
        ),
        201,
    ),
    "one-cycle, no rise": (
        tc.OneCycleSchedule(50, pct_start=0.0),
        lambda lr, o: lr.OneCycleLR(
            o, max_lr=BASE, total_steps=50, pct_start=0.0, cycle_momentum=False
        ),
        50,
    ),
}


@pytest.mark.parametrize("case", AGAINST_TORCH)
def test_rates_are_pytorchs(case):
    schedule, scheduler, steps = AGAINST_TORCH[case]
    expected = _torch_rates(scheduler, steps)
    rates = np.array([schedule.rate(step, BASE) for step in range(steps)])
    # Both are float32 values of the same double: within a rounding of each other.
    np.testing.assert_allclose(rates, expected.astype(np.float32), rtol=2**-23, atol=0)
    assert len(set(rates.tolist())) > (1 if case != "constant" else 0)


@pytest.mark.parametrize(
    "schedule, last",
    [
        (tc.CosineSchedule(100, warmup_steps=10, min_rate=1e-3), float(np.float32(1e-3))),
        (tc.CosineSchedule(100), 0.0),
        (
            tc.OneCycleSchedule(100, div_factor=20.0, final_div_factor=5.0),
            float(np.float32(BASE / 20.0 / 5.0)),
        ),
    ],
    ids=["cosine to a floor", "cosine", "one-cycle"],
)
def test_the_last_rate_is_kept_after_the_schedule_ends(schedule, last):
    end = schedule.total_steps if isinstance(schedule, tc.CosineSchedule) else 99
    rates = {schedule.rate(step, BASE) for step in [end, end + 1, 10**6, 2**63 - 1]}
    assert rates == {last}


def test_warm_up_starts_from_zero_and_reaches_the_base_rate():
    schedule = tc.CosineSchedule(40, warmup_steps=4)
    rates = [schedule.rate(step, BASE) for step in range(5)]
    assert rates == [float(np.float32(BASE * k / 4)) for k in range(5)]


def test_the_settings_read_back():
    assert (tc.StepSchedule(5, 0.5).step_size, tc.StepSchedule(5, 0.5).gamma) == (5, 0.5)
    cosine = tc.CosineSchedule(9, warmup_steps=2, min_rate=0.25)
    assert (cosine.total_steps, cosine.warmup_steps, cosine.min_rate) == (9, 2, 0.25)
    cycle = tc.OneCycleSchedule(8)
    assert (cycle.total_steps, cycle.pct_start, cycle.div_factor, cycle.final_div_factor) == (
        8,
        0.3,
        25.0,
        1e4,
    )


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: tc.StepSchedule(0), r"StepSchedule: step_size must be an integer of at least 1"),
        (lambda: tc.StepSchedule(3, 0.0), r"StepSchedule: gamma must be a finite number in \(0, 1"),
        (lambda: tc.StepSchedule(3, 1.5), r"gamma .* got 1\.5"),
        (lambda: tc.StepSchedule(3, float("nan")), r"gamma .* got nan"),
        (lambda: tc.CosineSchedule(0), r"CosineSchedule: total_steps must be .* at least 1"),
        (
            lambda: tc.CosineSchedule(10, 10),
            r"warmup_steps must be an integer in \[0, total_steps\), that is \[0, 10\), got 10\.",
        ),
        (lambda: tc.CosineSchedule(10, -1), r"warmup_steps .* got -1"),
        (lambda: tc.CosineSchedule(10, min_rate=-0.1), r"min_rate must be a finite number"),
        (lambda: tc.CosineSchedule(10, min_rate=float("inf")), r"min_rate .* got inf"),
        (lambda: tc.OneCycleSchedule(0), r"OneCycleSchedule: total_steps must be"),
        (lambda: tc.OneCycleSchedule(10, pct_start=1.5), r"pct_start must be a number in \[0, 1\]"),
        (lambda: tc.OneCycleSchedule(10, pct_start=float("nan")), r"pct_start .* got nan"),
        (lambda: tc.OneCycleSchedule(10, div_factor=0.0), r"div_factor must be a finite number"),
        (lambda: tc.OneCycleSchedule(10, final_div_factor=-1.0), r"final_div_factor .* got -1"),
        (lambda: tc.ConstantSchedule().rate(-1, 0.1), r"step must be at least 0, got -1"),
    ],
)
def test_settings_without_a_schedule_are_refused(make, message):
    with pytest.raises(ValueError, match=message):
        make()


@pytest.mark.parametrize(
    "make",
    [
        lambda: tc.CosineSchedule(10.5),
        lambda: tc.StepSchedule("3"),
        lambda: tc.LearningRateSchedule(),
    ],
    ids=["fractional steps", "text", "the base class"],
)
def test_what_is_not_a_schedule_is_a_type_error(make):
    with pytest.raises(TypeError):
        make()


def test_the_schedules_cannot_be_subclassed_in_python():
    # The engine asks for rates natively: a rate overridden in Python would never be used.
    with pytest.raises(TypeError):
        type("MySchedule", (tc.CosineSchedule,), {})
