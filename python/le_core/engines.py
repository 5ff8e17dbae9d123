"""The audio-to-motion engines on their own: A2X (le_a2x), the motion engine (le_motion) and the
FCA engine (le_fca). Audio is mono 16 kHz (float, or int16 scaled by 1/32768); one frame is 640
samples (40 ms); keypoints are float32 arrays of shape (frames, 63)."""

from typing import NamedTuple, Optional

import numpy as np

from . import _arrays as A
from ._errors import ArgumentError, Error
from ._handle import Resource
from ._lib import lib

FRAME_SAMPLES = 640


def frames_for(samples):
    """Frames of a clip of `samples` samples: ceil(samples / 640)."""
    return (samples + FRAME_SAMPLES - 1) // FRAME_SAMPLES


class MotionFrames(NamedTuple):
    """Frames handed out by an engine: per frame its driver frame, that frame's target keypoints
    (base) and target plus the predicted offsets (kp); wn only from A2X.pull(wn=True)."""

    src_idx: np.ndarray  # int32 (n,)
    base: np.ndarray  # float32 (n, 63)
    kp: np.ndarray  # float32 (n, 63)
    wn: Optional[np.ndarray] = None  # float32 (n,)


def _buffers(n, wn=False):
    return (np.empty(n, np.int32), np.empty((n, 63), np.float32), np.empty((n, 63), np.float32),
            np.empty(n, np.float32) if wn else None)


def _pulled(bufs, got):
    idx, base, kp, wn = bufs
    return MotionFrames(idx[:got], base[:got], kp[:got], None if wn is None else wn[:got])


class A2X(Resource):
    """The A2X streaming engine over a motion directory or bundle (needs $W2V_ONNX)."""

    _what = "A2X engine"

    def __init__(self, bundle, threads=0):
        where = "A2X"
        L = lib()
        ptr = L.le_a2x_create(A.text(bundle, where, "bundle"), A.integer(where, "threads", threads))
        if not ptr:
            raise self._error("le_a2x_create: failed")
        self._own(ptr, L.le_a2x_destroy)

    @staticmethod
    def _error(fallback):
        # This family never clears its text: read it only right after a reported failure.
        return Error(A.decode(lib().le_a2x_last_error()) or fallback)

    @staticmethod
    def preload_w2v(path=None):
        """Loads the shared speech encoder now (None: $W2V_ONNX)."""
        where = "A2X.preload_w2v"
        if lib().le_a2x_preload_w2v(A.text(path, where, "path", allow_none=True)) != 1:
            raise A2X._error("le_a2x_preload_w2v: failed")

    @property
    def nt(self):
        return self._call("A2X.nt", lib().le_a2x_nt)

    @property
    def has_width(self):
        """True when the encoder has the per-frame width ("wn") output."""
        return self._call("A2X.has_width", lib().le_a2x_width) == 1

    @property
    def total(self):
        """Frames of the utterance after finish(), else None."""
        t = self._call("A2X.total", lib().le_a2x_total)
        return None if t < 0 else t

    def reset(self, start=0, direction=1, loop=True):
        """Starts a new utterance; the driver walk starts at `start` (negative: where the last one
        stopped), forward unless direction < 0, looping or else walking back and forth."""
        where = "A2X.reset"
        self._call(where, lib().le_a2x_reset, A.integer(where, "start", start),
                   A.integer(where, "direction", direction), 1 if loop else 0)

    def set_eager(self, eager):
        where = "A2X.set_eager"
        self._call(where, lib().le_a2x_set_eager, A.integer(where, "eager", eager))

    def push(self, pcm):
        where = "A2X.push"
        a = A.audio_float32(where, pcm)
        with self._locked(where) as h:
            for i in range(0, a.size, 1 << 24):
                piece = a[i:i + (1 << 24)]
                if lib().le_a2x_push(h, A.ptr(piece), piece.size) != 1:
                    raise self._error("le_a2x_push: failed")

    def finish(self):
        """Marks the end of the audio: every remaining frame becomes ready."""
        self._call("A2X.finish", lib().le_a2x_finish)

    def avail(self):
        """Advances production by at most one step; the frames ready to pull."""
        return self._call("A2X.avail", lib().le_a2x_avail)

    def pull(self, max_frames, wn=False):
        """Up to `max_frames` ready frames, in order, as a MotionFrames record."""
        where = "A2X.pull"
        n = A.integer(where, "max_frames", max_frames, lo=0)
        bufs = _buffers(n, wn)
        idx, base, kp, w = bufs
        with self._locked(where) as h:
            if wn:
                got = lib().le_a2x_pull_wn(h, A.ptr(idx), A.ptr(base), A.ptr(kp), A.ptr(w), n)
            else:
                got = lib().le_a2x_pull(h, A.ptr(idx), A.ptr(base), A.ptr(kp), n)
        return _pulled(bufs, got)

    def deltas(self, pcm, wn=False):
        """Offline: the offsets of a whole clip (not added to target keypoints), float32
        (frames, 63); with wn=True also the width value per frame."""
        where = "A2X.deltas"
        a = A.audio_float32(where, pcm)
        if a.size >= 2**31:
            raise ArgumentError("%s: a clip of %d samples is longer than the engine takes" %
                                (where, a.size))
        f = frames_for(a.size)
        out = np.empty((f, 63), np.float32)
        w = np.empty(f, np.float32) if wn else None
        with self._locked(where) as h:
            if wn:
                r = lib().le_a2x_deltas_wn(h, A.ptr(a), a.size, A.ptr(out), A.ptr(w), f)
            else:
                r = lib().le_a2x_deltas(h, A.ptr(a), a.size, A.ptr(out), f)
            if r < 0:
                raise self._error("le_a2x_deltas: failed")
        return (out[:r], w[:r]) if wn else out[:r]


class Motion(Resource):
    """The motion engine (le_motion) over a motion directory; ep None or "" runs on the CPU."""

    _what = "motion engine"

    def __init__(self, motion_dir, threads=0, ep=None):
        where = "Motion"
        L = lib()
        ptr = L.le_motion_create(A.text(motion_dir, where, "motion_dir"),
                                 A.integer(where, "threads", threads),
                                 A.text(ep, where, "ep", allow_none=True))
        if not ptr:
            raise self._error("le_motion_create: failed")
        self._own(ptr, L.le_motion_destroy)

    @staticmethod
    def _error(fallback):
        return Error(A.decode(lib().le_motion_last_error()) or fallback)

    def _checked(self, where, fn, *args):
        """fn(handle, *args); every function of this family clears its text first, so a text
        after the call means it failed."""
        with self._locked(where) as h:
            r = fn(h, *args)
            if lib().le_motion_last_error():
                raise self._error(where + ": failed")
        return r

    @property
    def nt(self):
        return self._call("Motion.nt", lib().le_motion_nt)

    @property
    def total(self):
        t = self._call("Motion.total", lib().le_motion_total)
        return None if t < 0 else t

    def reset(self, start=0, direction=1, loop=False):
        where = "Motion.reset"
        self._call(where, lib().le_motion_reset, A.integer(where, "start", start),
                   A.integer(where, "direction", direction), 1 if loop else 0)

    def set_eager(self, eager):
        where = "Motion.set_eager"
        self._call(where, lib().le_motion_set_eager, A.integer(where, "eager", eager))

    def push(self, pcm):
        where = "Motion.push"
        a = A.audio_float32(where, pcm)
        for i in range(0, max(a.size, 1), 1 << 24):
            piece = a[i:i + (1 << 24)]
            self._checked(where, lib().le_motion_push, A.ptr(piece), piece.size)

    def finish(self):
        self._checked("Motion.finish", lib().le_motion_finish)

    def avail(self):
        return self._checked("Motion.avail", lib().le_motion_avail)

    def pull(self, max_frames):
        where = "Motion.pull"
        n = A.integer(where, "max_frames", max_frames, lo=0)
        bufs = _buffers(n)
        if n == 0:
            return _pulled(bufs, 0)
        idx, base, kp, _ = bufs
        got = self._checked(where, lib().le_motion_pull, A.ptr(idx), A.ptr(base), A.ptr(kp), n)
        return _pulled(bufs, got)


class FCA(Resource):
    """The FCA delta engine: a whole clip's keypoint offsets in one call."""

    _what = "FCA engine"

    def __init__(self, encoder_path, decoder_path, threads=0):
        where = "FCA"
        L = lib()
        ptr = L.le_fca_create(A.text(encoder_path, where, "encoder_path"),
                              A.text(decoder_path, where, "decoder_path"),
                              A.integer(where, "threads", threads))
        if not ptr:
            raise self._error("le_fca_create: failed")
        self._own(ptr, L.le_fca_destroy)

    @staticmethod
    def _error(fallback):
        return Error(A.decode(lib().le_fca_last_error()) or fallback)

    def deltas(self, pcm):
        """Offsets of the clip, float32 (ceil(samples / 640), 63)."""
        where = "FCA.deltas"
        a = A.audio_float32(where, pcm)
        if a.size >= 2**31:
            raise ArgumentError("%s: a clip of %d samples is longer than the engine takes" %
                                (where, a.size))
        f = frames_for(a.size)
        out = np.empty((f, 63), np.float32)
        with self._locked(where) as h:
            r = lib().le_fca_deltas(h, A.ptr(a), a.size, A.ptr(out), f)
            if r < 0:
                raise self._error("le_fca_deltas: failed")
        return out[:r]
