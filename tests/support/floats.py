"""Float32 accuracy against float64 references."""

import numpy as np

F32 = np.float32
TINY = float(np.finfo(F32).smallest_subnormal)


def ulps(got, want):
    """|got - want| in units of the float32 spacing at `want` (the smallest
    subnormal's in the subnormal range)."""
    want = np.asarray(want, np.float64)
    spacing = np.spacing(np.abs(want).astype(F32)).astype(np.float64)
    return np.abs(np.asarray(got, np.float64) - want) / np.maximum(spacing, TINY)


def float_grid(top, step):
    """Every `step`-th float32 from 0 up to `top`, and their negatives."""
    x = np.arange(0, F32(top).view(np.uint32), step, dtype=np.uint32).view(F32)
    return np.concatenate([x, -x])
