"""The engine's thread counts the tests expect, worked out from this process's
environment: a user's OMP_NUM_THREADS is passed on to every worker process and
wins over the worker's share, so the tests hold with it unset or set."""

import os

# The most threads the engine runs per processor, however many are asked for.
PER_PROCESSOR = 16


def processors():
    """The processors this process may run on, as the OpenMP runtime counts them."""
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


def requested():
    """The count OMP_NUM_THREADS asks for, read as the OpenMP runtime reads it (the
    first level of a list), or None where it is unset or not a count."""
    try:
        count = int(os.environ.get("OMP_NUM_THREADS", "").split(",")[0])
    except ValueError:
        return None
    return count if count >= 1 else None


def in_worker(share):
    """The engine's threads in a worker process whose backend gives it `share`."""
    asked = requested()
    return share if asked is None else min(asked, PER_PROCESSOR * processors())


def oversubscribed(workers, cores):
    """Whether OMP_NUM_THREADS gives each of `workers` loky workers more threads
    than their share of `cores`, which tarvok's searches warn about."""
    asked = requested()
    return asked is not None and asked > max(1, cores // workers)
