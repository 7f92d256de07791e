"""The weights file written independently of the engine, and bit-exact
comparisons of parameter values."""

import struct

import numpy as np


def encode(arrays, count=None):
    """The bytes of a weights file holding `arrays`: a u64 count (len(arrays)
    unless `count` overrides it), then per tensor i64 rows, i64 cols and the
    float32 values in row-major order, all little-endian."""
    out = struct.pack("<Q", len(arrays) if count is None else count)
    for a in arrays:
        out += struct.pack("<qq", a.shape[0], a.shape[1])
        out += np.ascontiguousarray(a, dtype="<f4").tobytes()
    return out


def snapshot(model):
    """Copies of the model's parameter values, in parameter order."""
    return [p.data.copy() for p in model.parameters()]


def assert_bits_equal(actual, expected):
    """Same number of arrays, same shapes and the same bits in every entry:
    NaN payloads and the sign of zero included."""
    assert len(actual) == len(expected)
    for a, e in zip(actual, expected):
        assert a.shape == e.shape
        np.testing.assert_array_equal(a.view(np.uint32), e.view(np.uint32))
