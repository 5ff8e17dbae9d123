"""The library's log lines: route them to a Python function or to the logging module."""

import atexit
import ctypes
import logging

from . import _arrays as A
from ._errors import ArgumentError
from ._lib import LOG_FN, lib

LOG_INFO = 1
LOG_WARN = 2
LOG_OFF = 3

# Every trampoline handed to the library stays alive: a library thread may still be inside an
# old one while a new handler is installed.
_trampolines = []
_atexit_registered = False


def set_log_handler(handler):
    """Calls handler(level, line) for every log line (from any of the library's threads, one
    line at a time per thread); None restores the default (standard error). An exception in
    the handler is reported by ctypes and the line dropped. The handler must not call into
    le_core: a line may come from a library thread while a call on this thread waits for it."""
    global _atexit_registered
    L = lib()
    if handler is None:
        L.le_set_log_callback(None, None)
        return
    if not callable(handler):
        raise ArgumentError("set_log_handler: handler must be callable or None")

    def on_line(level, line, _user):
        handler(level, A.decode(line))

    fn = LOG_FN(on_line)
    _trampolines.append(fn)
    L.le_set_log_callback(ctypes.cast(fn, ctypes.c_void_p), None)
    if not _atexit_registered:
        # Lines logged while the interpreter shuts down go to standard error.
        atexit.register(lambda: lib().le_set_log_callback(None, None))
        _atexit_registered = True


def set_log_level(level):
    """Drops lines below `level` (LOG_INFO: everything, LOG_WARN, LOG_OFF: nothing)."""
    lib().le_set_log_level(A.integer("set_log_level", "level", level))


def set_ffmpeg_log(on=True):
    """Routes FFmpeg's own log lines through the library's log (and so any handler set here) as
    "[ffmpeg] ..." lines; False gives FFmpeg its default logging back."""
    lib().require("set_ffmpeg_log", "le_set_ffmpeg_log")
    lib().le_set_ffmpeg_log(1 if on else 0)


def log_to_logging(logger="le_core"):
    """Routes the library's lines to the logging module (INFO and WARNING records)."""
    log = logging.getLogger(logger) if isinstance(logger, str) else logger
    set_log_handler(lambda level, line: log.log(
        logging.WARNING if level >= LOG_WARN else logging.INFO, line))
