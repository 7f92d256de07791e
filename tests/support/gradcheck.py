"""Finite-difference reference for the engine's gradients.

The engine computes in float32; the reference perturbs one float32 value at a
time, evaluates a float64 objective on each side and divides by the step that
was actually stored, so float32 rounding of the step itself costs nothing.
"""

import numpy as np

import tarvok_core as tc

RTOL = 1e-3


def _numeric_gradient(objective, values):
    """Central differences of objective() with respect to every entry of `values`.

    `values` is changed in place (it may be a view onto engine storage) and
    restored entry by entry.
    """
    grad = np.zeros(values.shape, dtype=np.float64)
    for idx in np.ndindex(*values.shape):
        original = values[idx]
        x = float(original)
        h = 1e-2 * max(1.0, abs(x))
        above = np.float32(x + h)
        below = np.float32(x - h)
        values[idx] = above
        f_above = objective()
        values[idx] = below
        f_below = objective()
        values[idx] = original
        grad[idx] = (f_above - f_below) / (float(above) - float(below))
    return grad


def check_gradients(objective, pairs, rtol=RTOL):
    """Assert that each analytic gradient matches central finite differences.

    objective: callable returning a float64 scalar computed from the current
        values of the arrays in `pairs`.
    pairs: (values, analytic) tuples; `values` is perturbed in place.
    The tolerance is relative to each entry and to the array's largest
    numeric gradient, so near-zero entries are judged on the array's scale.
    """
    for number, (values, analytic) in enumerate(pairs):
        numeric = _numeric_gradient(objective, values)
        scale = float(np.max(np.abs(numeric))) if numeric.size else 0.0
        assert scale > 0.0, f"array {number} has an all-zero reference gradient"
        analytic = np.asarray(analytic, dtype=np.float64)
        assert analytic.shape == numeric.shape, (number, analytic.shape, numeric.shape)
        np.testing.assert_allclose(
            analytic, numeric, rtol=rtol, atol=rtol * scale, err_msg=f"gradient of array {number}"
        )


def tape_piece(forward, inputs, constants=(), params=(), seed=0):
    """Run a differentiable piece on a recording tape and prepare its check.

    forward(tape, *tensors) gets the `inputs` pushed with gradients, then the
    `constants` pushed without, and returns either an output Tensor (its grad is
    then seeded from Python with a random matrix, and the objective is
    sum(out.data * seed)) or a loss value (the loss has seeded the gradient, and
    the objective is that value). Tape.backward() runs in both cases.
    params are layer-owned tensors: their gradients are cleared first and their
    values are perturbed in place through their data views.

    Returns (objective, pairs) for check_gradients.
    """
    inputs = [np.array(a, dtype=np.float32) for a in inputs]
    constants = [np.array(a, dtype=np.float32) for a in constants]
    for p in params:
        p.grad[...] = 0.0

    tape = tc.Tape()
    in_tensors = [tape.push_tensor(a) for a in inputs]
    const_tensors = [tape.push_tensor(a, requires_grad=False) for a in constants]
    result = forward(tape, *(in_tensors + const_tensors))
    output_seed = None
    if isinstance(result, tc.Tensor):
        rng = np.random.default_rng(seed)
        output_seed = rng.uniform(-1.0, 1.0, size=result.data.shape).astype(np.float32)
        result.grad = output_seed
    tape.backward()
    analytic = [t.grad.copy() for t in in_tensors] + [p.grad.copy() for p in params]

    def objective():
        # A fresh non-recording tape per evaluation: nothing is recorded or
        # accumulated between the perturbed runs.
        local = tc.Tape(record_ops=False)
        tensors = [local.push_tensor(a, requires_grad=False) for a in inputs + constants]
        value = forward(local, *tensors)
        if output_seed is None:
            return float(value)
        return float(np.sum(value.data.astype(np.float64) * output_seed.astype(np.float64)))

    pairs = list(zip(inputs, analytic[: len(inputs)]))
    pairs += [(p.data, g) for p, g in zip(params, analytic[len(inputs) :])]
    return objective, pairs
