"""The real-time utterance session (le_utt): push speech whenever it arrives, pull finished
frames at the display rate."""

import ctypes
import enum
import math
import time
from typing import NamedTuple

import numpy as np

from . import _arrays as A
from ._errors import ArgumentError, Error
from ._handle import Resource
from ._lib import lib
from .context import Context


class FrameKind(enum.IntEnum):
    IDLE = 0
    SPEECH = 1
    RAMP = 2


class State(enum.IntEnum):
    IDLE = 0
    LISTENING = 1
    SPEAKING = 2
    RAMPING = 3


class FrameInfo(NamedTuple):
    index: int  # 0-based count of frames the session produced
    kind: FrameKind
    src_idx: int  # driver frame shown
    seq: int  # speech frame number within its utterance; -1 for idle and ramp frames


class Stats(NamedTuple):
    frames_pulled: int
    speech_frames_pulled: int
    utterances: int
    first_frame_latency_ms: float
    render_ms: float
    state: State


class RenderStatus(NamedTuple):
    fatal: bool
    failures: int
    text: str


class TesseraStats(NamedTuple):
    state: int  # 0 no teeth stage, 1 armed, -1 failed
    borrowed: int
    skipped: int
    text: str


class SynthWeights(NamedTuple):
    mean: float
    max: float
    frames: int


class _Opts(ctypes.Structure):
    _fields_ = [("motion_dir", ctypes.c_char_p), ("threads", ctypes.c_int32),
                ("motion_ep", ctypes.c_char_p), ("steady_model", ctypes.c_char_p),
                ("batch", ctypes.c_int32), ("silence_timeout", ctypes.c_double),
                ("ramp_frames", ctypes.c_int32), ("interrupt_ramp_frames", ctypes.c_int32)]


class _Config(ctypes.Structure):
    _fields_ = [("struct_size", ctypes.c_size_t), ("opts", _Opts),
                ("speech_encoder", ctypes.c_char_p), ("pipelined_paste", ctypes.c_int32),
                ("teeth", ctypes.c_int32), ("idle_while_listening", ctypes.c_int32)]


class _FrameInfo(ctypes.Structure):
    _fields_ = [("index", ctypes.c_uint64), ("kind", ctypes.c_int32), ("srcIdx", ctypes.c_int32),
                ("seq", ctypes.c_int32)]


class _Stats(ctypes.Structure):
    _fields_ = [("frames_pulled", ctypes.c_uint64), ("speech_frames_pulled", ctypes.c_uint64),
                ("utterances", ctypes.c_uint64), ("first_frame_latency_ms", ctypes.c_double),
                ("render_ms", ctypes.c_double), ("state", ctypes.c_int32)]


def _utt_error(fallback):
    return Error(A.decode(lib().le_utt_last_error()) or fallback)


_PUSH_PIECE = 1 << 24  # samples per C call (the count is an int)
_WAIT_SLICE_MS = 50  # longest single wait for a frame


def _deadline(where, timeout):
    """The monotonic time a wait of `timeout` seconds ends at; None (or infinity): never."""
    if timeout is None:
        return None
    t = A.number(where, "timeout", timeout)
    if math.isnan(t):
        raise ArgumentError("%s: timeout must be a number of seconds or None, got nan" % where)
    return None if t == math.inf else time.monotonic() + max(t, 0.0)


class Utterance(Resource):
    """A real-time session on a Context (le_utt).

    Options (zero or None: the library's defaults): threads, motion_ep, steady_model (chunk
    renderer model key; "-" for none), batch, silence_timeout (seconds; negative: never),
    ramp_frames, interrupt_ramp_frames. The session's configuration (le_utt_config):
    speech_encoder (the A2X engine's speech encoder for this session; None: $W2V_ONNX),
    pipelined_paste (-1: the default; 0: on the main loop; 1: on the paste thread), teeth (arm
    the teeth stage from the context's bundle members at creation) and idle_while_listening
    (idle frames while an utterance waits for its first speech frame).

    The session keeps its context alive until the session itself is closed: the two may be
    closed in either order, and closing the context leaves the session running. One session
    runs on a context at a time. Every method may be called from any thread, concurrently with
    the others (one thread pushing while another pulls); close() waits for the calls in
    progress.
    """

    _what = "utterance session"

    def __init__(self, ctx, motion_dir, threads=0, motion_ep=None, steady_model=None, batch=0,
                 silence_timeout=0.0, ramp_frames=0, interrupt_ramp_frames=0,
                 speech_encoder=None, pipelined_paste=-1, teeth=False,
                 idle_while_listening=False):
        where = "Utterance"
        if not isinstance(ctx, Context):
            raise ArgumentError("%s: ctx must be a Context, got %s" % (where, type(ctx).__name__))
        opts = _Opts(A.text(motion_dir, where, "motion_dir", allow_none=True),
                     A.integer(where, "threads", threads),
                     A.text(motion_ep, where, "motion_ep", allow_none=True),
                     A.text(steady_model, where, "steady_model", allow_none=True),
                     A.integer(where, "batch", batch), A.number(where, "silence_timeout",
                                                                silence_timeout),
                     A.integer(where, "ramp_frames", ramp_frames),
                     A.integer(where, "interrupt_ramp_frames", interrupt_ramp_frames))
        L = lib()
        configured = (speech_encoder is not None or pipelined_paste != -1 or teeth or
                      idle_while_listening)
        cfg = None  # without configuration options, le_utt_create as before
        if configured:
            cfg = _Config()
            L.le_utt_config_init(ctypes.byref(cfg))
            cfg.opts = opts
            cfg.speech_encoder = A.text(speech_encoder, where, "speech_encoder", allow_none=True)
            cfg.pipelined_paste = A.integer(where, "pipelined_paste", pipelined_paste)
            cfg.teeth = 1 if teeth else 0
            cfg.idle_while_listening = 1 if idle_while_listening else 0
        with ctx._locked(where) as h:
            if any(not s.closed for s in ctx._sessions):
                raise Error("%s: another Utterance is running on this context; close it first" %
                            where)
            if cfg is not None:
                ptr = L.le_utt_create_with(h, ctypes.byref(cfg))
            else:
                ptr = L.le_utt_create(h, ctypes.byref(opts))
            if not ptr:
                raise _utt_error("le_utt_create%s: failed" % ("_with" if cfg else ""))
            self._own(ptr, L.le_utt_destroy, shared=True)
            ctx._sessions.add(self)
        self.context = ctx
        self.frame_shape = ctx.frame_shape
        self._ready = False

    def ready(self):
        """True once the audio-to-motion engine is loaded (the library drops audio pushed
        before; push_audio waits for it); raises when its load failed."""
        r = self._call("Utterance.ready", lib().le_utt_ready)
        if r < 0:
            raise _utt_error("le_utt_ready: the engine failed to load")
        self._ready = self._ready or r == 1
        return r == 1

    def wait_ready(self, timeout=60.0):
        """Polls ready() until it is True (returns True) or `timeout` seconds pass (False;
        None: without limit). Raises when the engine failed to load."""
        end = _deadline("Utterance.wait_ready", timeout)
        while not self.ready():
            if end is not None and time.monotonic() >= end:
                return False
            time.sleep(0.002)
        return True

    def push_audio(self, pcm):
        """Appends 16 kHz mono speech: int16, or float in [-1, 1] (scaled to int16; NaN or
        infinity is refused with ArgumentError).

        Until the session is ready, the first push waits for it (as wait_ready(None)): the
        library would drop audio pushed earlier. It raises instead when the engine failed to
        load, with the library's text."""
        where = "Utterance.push_audio"
        a = A.audio_int16(where, pcm)
        if not self._ready:
            self.wait_ready(None)
        with self._locked(where) as h:
            for i in range(0, max(a.size, 1), _PUSH_PIECE):
                piece = a[i:i + _PUSH_PIECE]
                if lib().le_utt_push_audio(h, A.ptr(piece), piece.size) != 1:
                    raise _utt_error("le_utt_push_audio: failed")

    def end_utterance(self):
        """Marks the end of the current utterance (after its last sample)."""
        self._call("Utterance.end_utterance", lib().le_utt_end_utterance)

    def interrupt(self):
        """Cuts speech short and eases back to idle from the last frame pulled."""
        self._call("Utterance.interrupt", lib().le_utt_interrupt)

    @property
    def frames_available(self):
        return self._call("Utterance.frames_available", lib().le_utt_frames_available)

    def pull_frame(self, out=None, timeout=0.0):
        """The oldest ready frame as (frame, FrameInfo), written straight into `out` (or a new
        (height, width, 3) uint8 array). Waits up to `timeout` seconds for one (0: not at all;
        None: without limit) and returns None when none came in time."""
        where = "Utterance.pull_frame"
        end = _deadline(where, timeout)
        out = A.out_array(where, out, self.frame_shape, np.uint8)
        info = _FrameInfo()
        L = lib()
        while True:
            # The wait is cut into slices, so that close() from another thread and Ctrl-C are
            # served within one slice.
            left = _WAIT_SLICE_MS if end is None else \
                min(_WAIT_SLICE_MS, max(0, math.ceil((end - time.monotonic()) * 1000)))
            with self._locked(where) as h:
                got = L.le_utt_pull_frame_wait(h, A.ptr(out), out.nbytes, ctypes.byref(info),
                                               left)
            if got == 1:
                return out, FrameInfo(info.index, FrameKind(info.kind), info.srcIdx, info.seq)
            if end is not None and time.monotonic() >= end:
                return None

    def stats(self):
        s = _Stats()
        self._call("Utterance.stats", lib().le_utt_get_stats, ctypes.byref(s))
        return Stats(s.frames_pulled, s.speech_frames_pulled, s.utterances,
                     s.first_frame_latency_ms, s.render_ms, State(s.state))

    def render_status(self):
        """RenderStatus(fatal, failures, text of the latest failure)."""
        buf = ctypes.create_string_buffer(4096)
        n = ctypes.c_uint64()
        r = self._call("Utterance.render_status", lib().le_utt_render_status, buf, len(buf),
                       ctypes.byref(n))
        return RenderStatus(r < 0, n.value, A.decode(buf.value))

    # ---- teeth stage -----------------------------------------------------------------------

    def attach_tessera(self, members, bands):
        """Arms the teeth stage with the tessera members (a TesseraMembers, or TesseraParts)
        and the decoded donor bands (uint8, donor-slot order; see
        TesseraMembers.decode_bank_track)."""
        from .tessera import checked_parts

        where = "Utterance.attach_tessera"
        L = lib()
        p = checked_parts(where, members, bands)
        err = ctypes.create_string_buffer(4096)
        with self._locked(where) as h:
            r = L.le_utt_tessera_attach(h, A.ptr(p.bands), p.n_donors, A.ptr(p.cent),
                                        A.ptr(p.c_canon), A.ptr(p.aperture), A.ptr(p.stamp),
                                        p.head_pt, len(p.head_pt), p.head_json, p.manifest_json,
                                        err, len(err))
        if r != 0:
            raise Error(A.decode(err.value) or "le_utt_tessera_attach: failed")

    def tessera_stats(self):
        """TesseraStats(state, borrowed, skipped, text): state 0 without a teeth stage, 1 armed,
        -1 failed (text says why)."""
        L = lib()
        borrowed, skipped = ctypes.c_uint64(), ctypes.c_uint64()
        buf = ctypes.create_string_buffer(4096)
        r = self._call("Utterance.tessera_stats", L.le_utt_tessera_stats, ctypes.byref(borrowed),
                       ctypes.byref(skipped), buf, len(buf))
        return TesseraStats(r, borrowed.value, skipped.value, A.decode(buf.value))

    def tessera_synth_w(self):
        """SynthWeights(mean, max, frames) of the teeth pass, or None before it counted any."""
        L = lib()
        mean, top, n = ctypes.c_double(), ctypes.c_double(), ctypes.c_uint64()
        r = self._call("Utterance.tessera_synth_w", L.le_utt_tessera_synth_w, ctypes.byref(mean),
                       ctypes.byref(top), ctypes.byref(n))
        return SynthWeights(mean.value, top.value, n.value) if r == 1 else None

    def tessera_geometry(self):
        """(attached, corpus name): the corpus lip geometry identified at attach time."""
        L = lib()
        buf = ctypes.create_string_buffer(256)
        r = self._call("Utterance.tessera_geometry", L.le_utt_tessera_geometry, buf, len(buf))
        return r == 1, A.decode(buf.value)
