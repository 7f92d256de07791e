"""How many threads the engine's matrix products use.

By default the OpenMP runtime decides, for each calling thread: ``OMP_NUM_THREADS``
when it is set, else one thread per core. threadpoolctl sees the engine's OpenMP
runtime and its ``threadpool_limits`` applies to the engine like to NumPy's BLAS.
``set_num_threads`` puts a limit on top that holds for every thread of the process.

Worker processes (joblib's loky, Dask, Ray) start with ``OMP_NUM_THREADS`` set to
their share of the cores, so the engine in a worker uses the threads the worker was
given. Size a cluster so that workers times threads per worker is at most the number
of cores.
"""

from __future__ import annotations

import numbers

import tarvok_core as tc

__all__ = ["get_num_threads", "set_num_threads"]


def set_num_threads(n: int) -> None:
    """Let each of the engine's matrix products use at most `n` threads, in every
    thread of this process (the calling thread's OpenMP count becomes `n` too)."""
    if not isinstance(n, numbers.Integral) or isinstance(n, bool):
        raise TypeError(f"set_num_threads takes an integer, got {n!r}.")
    if n < 1:
        raise ValueError(f"set_num_threads needs at least 1 thread, got {n}.")
    tc.set_num_threads(int(min(n, 2**31 - 1)))


def get_num_threads() -> int:
    """Threads a matrix product started now, on the calling thread, may use."""
    return tc.get_num_threads()
