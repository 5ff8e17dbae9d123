"""The package's exception types: one base type for every failure."""


class Error(RuntimeError):
    """Any failure of le_core.

    ``str(error)`` is the library's own text (it begins with the failing C function's name)
    or, for arguments refused before any C call, the package's text naming the argument.
    """


class ArgumentError(Error, ValueError):
    """An argument refused in Python before any C call (dtype, shape, size, a closed handle)."""

