"""tarvok: a small, fast neural-network engine with a C++ core.

The engine itself is the extension module ``tarvok_core``; this package holds the
pure-Python layers built on top of it: ``Sequential`` (a model that runs its
layers in order, see ``tarvok.sequential``), ``MLPClassifier`` and ``MLPRegressor``
(scikit-learn estimators, see ``tarvok.mlp``), the subpackages
``tarvok.model_selection`` (scikit-learn's searches and ``cross_validate`` with
the MLP fits trained side by side) and ``tarvok.ensemble`` (ensembles of MLPs
trained side by side), ``export_onnx`` (ONNX files of
estimators and models, see ``tarvok.onnx_export``), and ``set_num_threads`` /
``get_num_threads`` for the engine's thread count (see ``tarvok._threads``).
``piecewise_linear_bins`` computes the bin edges of
``tarvok_core.PiecewiseLinearEmbeddingLayer`` from training data.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import tarvok_core as core
from tarvok._bins import piecewise_linear_bins
from tarvok._threads import get_num_threads, set_num_threads
from tarvok.sequential import Sequential

if TYPE_CHECKING:
    # Type checkers see the estimators as plain attributes; at run time they come
    # from __getattr__ below.
    from tarvok.mlp import MLPClassifier, MLPRegressor
    from tarvok.onnx_export import export_onnx

__all__ = [
    "MLPClassifier",
    "MLPRegressor",
    "Sequential",
    "core",
    "export_onnx",
    "get_num_threads",
    "piecewise_linear_bins",
    "set_num_threads",
]
# The packaging metadata reads the version from this line: keep it a plain string literal.
__version__ = "0.1.0"


def __getattr__(name: str) -> Any:
    # scikit-learn is needed only by the estimators, so it is imported on first use
    # and `import tarvok` works without it.
    if name in ("MLPClassifier", "MLPRegressor"):
        from tarvok import mlp

        return getattr(mlp, name)
    if name == "export_onnx":
        # onnx is optional too: imported when an export runs.
        from tarvok import onnx_export

        return onnx_export.export_onnx
    raise AttributeError(f"module 'tarvok' has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(set(globals()) | {"MLPClassifier", "MLPRegressor", "export_onnx"})
