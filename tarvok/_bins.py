"""Bin edges for ``tarvok_core.PiecewiseLinearEmbeddingLayer``, computed from
training data: ``piecewise_linear_bins(X, n_bins)``."""

from __future__ import annotations

import numbers
from typing import Any

import numpy as np

__all__ = ["piecewise_linear_bins"]


def piecewise_linear_bins(X: Any, n_bins: int) -> list[np.ndarray]:
    """The bin edges of each column of `X` at its quantiles, for
    ``tarvok_core.PiecewiseLinearEmbeddingLayer``.

    Column j's edges are its quantiles at 0, 1/n_bins, 2/n_bins, ..., 1 (NumPy's
    default linear interpolation) as float32, the precision the layer computes
    in, with repeated edges dropped: a column with fewer distinct values than
    bins gets fewer bins. A constant column (one distinct value v) gets a single
    bin from v to v + 1 (to the next float32 after v where v + 1 rounds back to
    v), so that it encodes its training values as 0.

    Args:
      X: Training data, an array-like of shape (n_samples, n_features) with at
        least one sample, every value finite in float32.
      n_bins: The most bins per column, at least 1.

    Returns:
      A list with one 1-D float32 array of strictly increasing edges per column
      of X, to pass as the layer's ``bins`` (with ``columns`` naming the input
      columns they belong to when the layer reads only some).

    Raises:
      TypeError: if n_bins is not an integer.
      ValueError: if X is not two-dimensional, has no rows or holds a value that
        is not finite, or n_bins is below 1.
    """
    if isinstance(n_bins, bool) or not isinstance(n_bins, numbers.Integral):
        raise TypeError(f"piecewise_linear_bins: n_bins must be an integer, got {n_bins!r}.")
    if n_bins < 1:
        raise ValueError(f"piecewise_linear_bins: n_bins must be at least 1, got {n_bins}.")
    values = np.asarray(X, dtype=np.float64)
    if values.ndim != 2:
        raise ValueError(
            "piecewise_linear_bins: X must be a two-dimensional array (n_samples, n_features), "
            f"got one of shape {values.shape}."
        )
    if values.shape[0] == 0:
        raise ValueError("piecewise_linear_bins: X has no rows to compute quantiles from.")
    with np.errstate(invalid="ignore"):
        finite = np.abs(values) <= np.finfo(np.float32).max
    if not finite.all():
        row, column = np.argwhere(~finite)[0]
        raise ValueError(
            f"piecewise_linear_bins: X holds {values[row, column]} at row {row}, column "
            f"{column}; bin edges are computed from values finite in float32 only."
        )
    quantiles = np.quantile(values, np.linspace(0.0, 1.0, int(n_bins) + 1), axis=0)
    bins = []
    for column in range(values.shape[1]):
        edges = np.unique(quantiles[:, column].astype(np.float32))
        if len(edges) == 1:
            edges = _single_bin(edges[0])
        bins.append(edges)
    return bins


def _single_bin(value: np.float32) -> np.ndarray:
    """One bin starting at `value`: [value, value + 1], narrower where float32 cannot
    hold value + 1 apart from value, and ending at value where nothing follows it."""
    if value == np.finfo(np.float32).max:
        return np.array([np.nextafter(value, np.float32(0.0)), value], dtype=np.float32)
    right = np.float32(value + np.float32(1.0))
    if not right > value:
        right = np.nextafter(value, np.float32(np.inf))
    return np.array([value, right], dtype=np.float32)
