"""tarvok: a small, fast neural-network engine with a C++ core.

The engine itself is the extension module ``tarvok_core``; this package holds the
pure-Python layers built on top of it: ``MLPClassifier`` and ``MLPRegressor``
(scikit-learn estimators, see ``tarvok.mlp``).
"""
import tarvok_core as core

__all__ = ["core", "MLPClassifier", "MLPRegressor"]
__version__ = "0.1.0"


def __getattr__(name):
    # scikit-learn is needed only by the estimators, so it is imported on first use
    # and `import tarvok` works without it.
    if name in ("MLPClassifier", "MLPRegressor"):
        from tarvok import mlp
        return getattr(mlp, name)
    raise AttributeError("module 'tarvok' has no attribute {!r}".format(name))


def __dir__():
    return sorted(set(globals()) | {"MLPClassifier", "MLPRegressor"})
