"""The library's log lines: by default to the logging module (logger "le_core"); a Python
function or the library's own standard error on request.

The lines are load-time decisions, fallbacks and end-of-life statistics, never one per frame.
They arrive as INFO and WARNING records of the logger "le_core", so a program that configures
no logging sees only the warnings (Python's last-resort handler); to see every line::

    import logging
    logging.basicConfig(level=logging.INFO)
"""

import atexit
import ctypes
import logging

from . import _arrays as A
from ._errors import ArgumentError
from ._lib import LOG_FN, lib

LOG_INFO = 1
LOG_WARN = 2
LOG_OFF = 3

LOGGER = "le_core"

# Every trampoline handed to the library stays alive: a library thread may still be inside an
# old one while a new handler is installed.
_trampolines = []
_atexit_registered = False


def _restore_stderr():
    """Lines logged while the interpreter shuts down go to standard error."""
    from . import _lib

    if _lib._lib is not None:
        _lib._lib.le_set_log_callback(None, None)


def _install(L, handler):
    """Hands handler(level, line) to the library `L` (None: its standard error)."""
    global _atexit_registered
    if handler is None:
        L.le_set_log_callback(None, None)
        return

    def on_line(level, line, _user):
        handler(level, A.decode(line))

    fn = LOG_FN(on_line)
    _trampolines.append(fn)
    L.le_set_log_callback(ctypes.cast(fn, ctypes.c_void_p), None)
    if not _atexit_registered:
        atexit.register(_restore_stderr)
        _atexit_registered = True


def _to_logger(log):
    return lambda level, line: log.log(logging.WARNING if level >= LOG_WARN else logging.INFO,
                                       line)


def route_to_logging(L):
    """The package's default, set when the library is loaded: lines to the logger "le_core"."""
    _install(L, _to_logger(logging.getLogger(LOGGER)))


def set_log_handler(handler):
    """Calls handler(level, line) for every log line (from any of the library's threads, one
    line at a time per thread); None hands the lines back to the library's own sink, standard
    error (log_to_logging() restores the package's default). An exception in the handler is
    reported by ctypes and the line dropped. The handler must not call into le_core: a line may
    come from a library thread while a call on this thread waits for it."""
    if handler is not None and not callable(handler):
        raise ArgumentError("set_log_handler: handler must be callable or None")
    _install(lib(), handler)


def set_log_level(level):
    """Drops lines below `level` (LOG_INFO: everything, LOG_WARN, LOG_OFF: nothing)."""
    lib().le_set_log_level(A.integer("set_log_level", "level", level))


def set_ffmpeg_log(on=True):
    """Routes FFmpeg's own log lines through the library's log (and so any handler set here) as
    "[ffmpeg] ..." lines; False gives FFmpeg its default logging back."""
    lib().le_set_ffmpeg_log(1 if on else 0)


def log_to_logging(logger=LOGGER):
    """Routes the library's lines to the logging module (INFO and WARNING records) through
    `logger` (a name or a Logger; the default is where the lines go from the start)."""
    log = logging.getLogger(logger) if isinstance(logger, str) else logger
    set_log_handler(_to_logger(log))
