"""tarvok: a small, fast neural-network engine with a C++ core.

The engine itself is the extension module ``tarvok_core``; this package holds the
pure-Python layers built on top of it.
"""
import tarvok_core as core

__all__ = ["core"]
__version__ = "0.1.0"
