"""The stream session (le_stream): a whole speech clip rendered to frames in one call."""

import ctypes

import numpy as np

from . import _arrays as A
from ._errors import ArgumentError, Error
from ._handle import Resource
from ._lib import STREAM_FRAME_FN, lib

def _stream_error(fallback):
    return Error(A.decode(lib().le_stream_last_error()) or fallback)


class Stream(Resource):
    """Renders clips of speech with the bundle's own renderer and FCA decoder.

    `encoder_path` is the speech encoder model; `skip_frames` leading frames are not rendered
    and `gain` scales the predicted offsets.
    """

    _what = "stream session"

    def __init__(self, bundle, encoder_path, threads=0, skip_frames=0, gain=1.0):
        where = "Stream"
        L = lib()
        ptr = L.le_stream_create(A.text(bundle, where, "bundle"),
                                 A.text(encoder_path, where, "encoder_path"),
                                 A.integer(where, "threads", threads),
                                 A.integer(where, "skip_frames", skip_frames),
                                 A.number(where, "gain", gain))
        if not ptr:
            raise _stream_error("le_stream_create: failed")
        self._own(ptr, L.le_stream_destroy)
        self.width = L.le_stream_width(ptr)
        self.height = L.le_stream_height(ptr)
        self._running = False

    def close(self):
        """Frees the session; refused from inside run()'s own callback."""
        if getattr(self, "_running", False):
            raise Error("Stream.close: the session is running a clip; close it after run() "
                        "returns")
        super().close()

    def run(self, pcm, callback=None, copy=True):
        """Renders the clip `pcm` (16 kHz mono, float or int16) and calls
        callback(frame_index, frame) for every frame, in order, on this thread; returns the
        number of frames delivered.

        `frame` is a (height, width, 3) uint8 array: a fresh copy, or with copy=False a read-only
        view of the library's buffer that is valid only during the call. An exception raised by
        the callback stops the clip: no further frame reaches the callback, and run() raises
        that exception once the library has returned.
        """
        where = "Stream.run"
        a = A.audio_float32(where, pcm)
        if a.size >= 2**31:
            raise ArgumentError("%s: a clip of %d samples is longer than the session takes" %
                                (where, a.size))
        if callback is not None and not callable(callback):
            raise ArgumentError("%s: callback must be callable" % where)
        state = {"error": None}

        def on_frame(_user, index, rgb, width, height):
            if state["error"] is not None:
                return 1
            try:
                frame = A.view(rgb, (height, width, 3), np.uint8)
                if copy:
                    frame = frame.copy()
                else:
                    frame.flags.writeable = False
                callback(index, frame)
                return 0
            except BaseException as e:  # noqa: B036 - re-raised by run() below
                state["error"] = e
                return 1

        trampoline = STREAM_FRAME_FN(on_frame) if callback is not None else None
        try:
            with self._locked(where) as h:
                if self._running:
                    raise Error("%s: the session is already running a clip (called from its own "
                                "callback?)" % where)
                self._running = True
                try:
                    n = lib().le_stream_run(h, A.ptr(a), a.size,
                                            ctypes.cast(trampoline, ctypes.c_void_p)
                                            if trampoline else None, None)
                finally:
                    self._running = False
            if state["error"] is not None:
                raise state["error"]
            if n < 0:
                raise _stream_error("le_stream_run: failed")
            return n
        finally:
            # Drop the callback's exception (and its traceback's frames) with the closure.
            state.clear()
            del trampoline, on_frame
