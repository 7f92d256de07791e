"""How many threads the engine's matrix products use.

By default the OpenMP runtime decides, for each calling thread: ``OMP_NUM_THREADS``
when it is set, else one thread per core. threadpoolctl sees the engine's OpenMP
runtime and its ``threadpool_limits`` applies to the engine like to NumPy's BLAS.
``set_num_threads`` puts a limit on top that holds for every thread of the process.
Whichever way a count is asked for, the engine uses at most 16 threads per
processor the process may run on.

Worker processes start with ``OMP_NUM_THREADS`` set to their share of the cores
(joblib's loky: cores // workers; Dask: 1; Ray: the task's CPUs), unless the
environment sets it already: joblib, Dask and Ray then pass the user's value on to
every worker unchanged, as they do for every OpenMP library, and the engine in a
worker follows it like the engine here. tarvok's own searches and
``cross_validate`` warn when that gives their loky workers more threads than the
cores allow. Size a cluster so that workers times threads per worker is at most
the number of cores.
"""

from __future__ import annotations

import numbers
import os
import sys
import warnings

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


def _requested(value: str | None) -> int | None:
    # As the OpenMP runtime reads OMP_NUM_THREADS: the first level of a list; a
    # value it would reject leaves the runtime's default.
    try:
        count = int((value or "").split(",")[0])
    except ValueError:
        return None
    return count if count >= 1 else None


def _outside_caller() -> int:
    # The stack level of the first frame outside tarvok and scikit-learn (a search
    # runs through both), so that the warning names the user's call.
    level, frame = 2, sys._getframe(2)
    while frame.f_back is not None and frame.f_globals.get("__name__", "").partition(".")[0] in (
        "tarvok",
        "sklearn",
    ):
        level, frame = level + 1, frame.f_back
    return level


def warn_if_workers_oversubscribe(workers: int) -> None:
    """Warns when `workers` processes of joblib's loky backend, the active one,
    would each run more engine threads than their share of the cores: where
    ``OMP_NUM_THREADS`` (or joblib's ``inner_max_num_threads``) asks for more."""
    from joblib import cpu_count
    from joblib.parallel import LokyBackend, get_active_backend

    backend, _ = get_active_backend()
    if workers < 2 or not isinstance(backend, LokyBackend):
        return
    cores = cpu_count()
    share = max(1, cores // workers)
    fewer = f'joblib.parallel_config(backend="loky", inner_max_num_threads={share})'
    inner = backend.inner_max_num_threads
    if inner is not None:
        source, threads = f"inner_max_num_threads={inner}", int(inner)
        remedy = f"give them at most their share with {fewer}"
    else:
        value = os.environ.get("OMP_NUM_THREADS")
        requested = _requested(value)
        if requested is None:
            return
        source, threads = f"OMP_NUM_THREADS={value}", requested
        remedy = f"leave OMP_NUM_THREADS unset for them to get their share, or use {fewer}"
    if threads > share:
        warnings.warn(
            f"{source} asks for {threads} engine threads in each of the {workers} joblib "
            f"worker processes, more than the {cores} cores of this machine allow ({share} "
            f"each): {remedy}.",
            RuntimeWarning,
            stacklevel=_outside_caller(),
        )
