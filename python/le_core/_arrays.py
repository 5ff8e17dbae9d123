"""Checks of the arrays handed to the library, done before any C call.

A C function reads or writes exactly the bytes its arguments promise, so a wrong dtype, shape
or size must never reach it: each helper here refuses such an array with ArgumentError and
returns one the C side may use as is (C-contiguous, the exact dtype).
"""

import ctypes
import os

import numpy as np

from ._errors import ArgumentError

KP = 63  # floats per keypoint frame (21 rows of x, y, z)


def _describe(a):
    return "%s %s" % (a.dtype, tuple(a.shape))


def as_array(where, name, value, dtype, shape=None, size=None):
    """`value` as a C-contiguous array of exactly `dtype`, checked against `shape` (a tuple,
    None entries free) or `size`. Non-contiguous input is copied; other dtypes are refused."""
    a = np.asarray(value)
    if a.dtype != np.dtype(dtype):
        raise ArgumentError("%s: %s must be %s, got %s" %
                            (where, name, np.dtype(dtype).name, _describe(a)))
    if shape is not None:
        if a.ndim != len(shape) or any(w is not None and w != s for w, s in zip(shape, a.shape)):
            want = "(%s)" % ", ".join("n" if w is None else str(w) for w in shape)
            raise ArgumentError("%s: %s must have shape %s, got %s" %
                                (where, name, want, _describe(a)))
    if size is not None and a.size != size:
        raise ArgumentError("%s: %s must hold %d values, got %s" %
                            (where, name, size, _describe(a)))
    return np.ascontiguousarray(a)


def keypoints(where, name, value):
    """One keypoint frame: float32, 63 values as (63,) or (21, 3)."""
    a = np.asarray(value)
    if a.shape not in ((KP,), (KP // 3, 3)):
        raise ArgumentError("%s: %s must have shape (63,) or (21, 3), got %s" %
                            (where, name, _describe(a)))
    return as_array(where, name, a, np.float32)


def out_array(where, out, shape, dtypes):
    """The caller's output array, or a new one: exact shape, one of `dtypes`, C-contiguous and
    writeable."""
    dtypes = [np.dtype(d) for d in (dtypes if isinstance(dtypes, (list, tuple)) else [dtypes])]
    if out is None:
        return np.empty(shape, dtypes[0])
    if not isinstance(out, np.ndarray):
        raise ArgumentError("%s: out must be a numpy array, got %s" % (where, type(out).__name__))
    if out.dtype not in dtypes or out.shape != tuple(shape):
        raise ArgumentError("%s: out must be %s %s, got %s" %
                            (where, "/".join(d.name for d in dtypes), tuple(shape), _describe(out)))
    if not out.flags.c_contiguous or not out.flags.writeable:
        raise ArgumentError("%s: out must be C-contiguous and writeable" % where)
    return out


def _finite(where, a):
    """Float audio `a`, refused when it holds NaN or infinity (no sample value means them)."""
    bad = ~np.isfinite(a)
    if bad.any():
        i = int(np.argmax(bad))
        raise ArgumentError("%s: pcm holds NaN or infinity: %d of %d samples, the first at "
                            "index %d (%s)" % (where, int(bad.sum()), a.size, i, a[i]))
    return a


def audio_int16(where, pcm):
    """Mono 16 kHz audio as int16: int16 as is, float (-1..1) scaled by 32768 and clipped;
    float holding NaN or infinity is refused."""
    a = np.asarray(pcm)
    if a.ndim != 1:
        raise ArgumentError("%s: pcm must be one channel (a 1-D array), got %s" %
                            (where, _describe(a)))
    if a.dtype == np.int16:
        return np.ascontiguousarray(a)
    if a.dtype.kind == "f":
        return np.clip(np.rint(_finite(where, a) * 32768.0), -32768, 32767).astype(np.int16)
    raise ArgumentError("%s: pcm must be int16 or float, got %s" % (where, _describe(a)))


def audio_float32(where, pcm):
    """Mono 16 kHz audio as float32: float as is (converted to float32), int16 divided by
    32768; float holding NaN or infinity (also after the conversion) is refused."""
    a = np.asarray(pcm)
    if a.ndim != 1:
        raise ArgumentError("%s: pcm must be one channel (a 1-D array), got %s" %
                            (where, _describe(a)))
    if a.dtype.kind == "f":
        with np.errstate(over="ignore"):
            a = a.astype(np.float32, copy=False)
        return np.ascontiguousarray(_finite(where, a))
    if a.dtype == np.int16:
        return a.astype(np.float32) * np.float32(1.0 / 32768.0)
    raise ArgumentError("%s: pcm must be float or int16, got %s" % (where, _describe(a)))


def ptr(a):
    """The address of an array's first byte (for a c_void_p argument)."""
    return a.ctypes.data if a is not None else None


def view(address, shape, dtype):
    """A numpy array over library-owned memory (no copy); valid as long as the library says."""
    dtype = np.dtype(dtype)
    count = int(np.prod(shape))
    buf = (ctypes.c_char * (count * dtype.itemsize)).from_address(address)
    return np.frombuffer(buf, dtype=dtype, count=count).reshape(shape)


def text(value, where, name, allow_none=False):
    """A str/bytes/path argument as bytes for a const char* parameter."""

    if value is None:
        if allow_none:
            return None
        raise ArgumentError("%s: %s must be a path or text, got None" % (where, name))
    if isinstance(value, bytes):
        out = value
    elif isinstance(value, str):
        out = value.encode("utf-8", "surrogateescape")
    else:
        try:
            out = os.fsencode(value)
        except TypeError:
            raise ArgumentError("%s: %s must be a path or text, got %s" %
                                (where, name, type(value).__name__)) from None
    if b"\0" in out:
        raise ArgumentError("%s: %s holds a NUL character" % (where, name))
    return out


def integer(where, name, value, lo=-(2**31), hi=2**31 - 1):
    """An integer argument for an int parameter (ctypes would wrap a larger one silently)."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise ArgumentError("%s: %s must be an integer, got %s" %
                            (where, name, type(value).__name__))
    value = int(value)
    if not lo <= value <= hi:
        raise ArgumentError("%s: %s=%d is outside [%d, %d]" % (where, name, value, lo, hi))
    return value


def number(where, name, value):
    """A real-number argument for a float or double parameter."""
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise ArgumentError("%s: %s must be a number, got %s" %
                            (where, name, type(value).__name__))
    return float(value)


def decode(raw):
    """A library string (bytes from a const char* result) as str."""
    return raw.decode("utf-8", "replace") if raw else ""
