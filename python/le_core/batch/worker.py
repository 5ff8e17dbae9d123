"""One clip rendered on a worker: the task the scheduler runs, the worker's cache of open
sessions, and the two ways le-render renders (the utterance session, the stream session).

The task never raises for a clip that fails: it returns the clip's row with the failure's
text, so one bad clip costs only its own row. A worker that dies mid-clip returns nothing; the
scheduler then gives the clip to another worker.
"""

import collections
import contextlib
import math
import os
import socket
import threading
import time

import numpy as np

import le_core

from . import jobs
from .media import (FPS, FRAME_SAMPLES, RATE, MediaError, Mp4Writer, read_speech, read_tag,
                    sound_track)

PIECE = 320  # samples per push: 20 ms, as a real-time host pushes
AHEAD_FRAMES = 50  # the speech is kept this many frames ahead of what has been pulled
NO_SPEECH_SECONDS = 600  # an ended utterance with no speech frame after this long fails
READY_POLL = 0.005
PULL_POLL = 0.001
CACHE_CAPACITY = 2  # open sessions kept per worker process (bundles x options)


class ClipError(RuntimeError):
    """The clip cannot be rendered; the text says why (le-render's texts)."""


# ---- the worker's sessions ---------------------------------------------------------------


class SessionCache:
    """Open sessions of one worker process, keyed by bundle and options and kept between clips.

    A session serves one clip at a time: a worker that runs clips on several threads opens a
    second one only while the first is busy. The least recently used keys beyond `capacity`
    are closed.
    """

    def __init__(self, capacity=CACHE_CAPACITY):
        self.capacity = capacity
        self._lock = threading.Lock()
        self._idle = collections.OrderedDict()  # key -> [sessions not in use]
        self.opened = 0

    @contextlib.contextmanager
    def borrow(self, key, opener):
        """Yields (session, opened now); a clip that fails inside closes the session."""
        with self._lock:
            free = self._idle.get(key)
            session = free.pop() if free else None
        opened = session is None
        if opened:
            session = opener()
            with self._lock:
                self.opened += 1
        try:
            yield session, opened
        except BaseException:
            session.close()
            raise
        evicted = []
        with self._lock:
            self._idle.setdefault(key, []).append(session)
            self._idle.move_to_end(key)
            while len(self._idle) > self.capacity:
                evicted += self._idle.popitem(last=False)[1]
        for s in evicted:
            s.close()

    def close(self):
        with self._lock:
            idle, self._idle = self._idle, collections.OrderedDict()
        for sessions in idle.values():
            for s in sessions:
                s.close()


_cache = SessionCache()
_setup = threading.Lock()
_configured = False


def _configure_process():
    """Once per worker process: the library logs warnings only (load-time lines of every
    worker would bury the progress bar), and the renderer takes its fast path (the director's
    warp as one node, as le-render asks for it) unless the environment already says."""
    global _configured
    with _setup:
        if not _configured:
            le_core.set_log_level(le_core.LOG_WARN)
            os.environ.setdefault("LE_WARP_NODE", "1")
            _configured = True


def _worker_name():
    try:
        from distributed import get_worker

        return get_worker().address
    except (ImportError, ValueError):
        return "%s:%d" % (socket.gethostname(), os.getpid())


# ---- the speech encoder, found as le-render finds it -------------------------------------


def _encoder(clip, options):
    """$W2V_ONNX when set, else the motion directory's w2v.onnx (the utterance session: only
    when it exists; else the session says what is missing)."""
    env = os.environ.get("W2V_ONNX")
    if env:
        return env
    w2v = os.path.join(clip.motion, "w2v.onnx") if clip.motion else ""
    if options.engine == "stream":
        if not w2v or not os.access(w2v, os.R_OK):
            raise ClipError("speech encoder not found: %s" % (w2v or "$W2V_ONNX"))
        return w2v
    return w2v if w2v and os.access(w2v, os.R_OK) else None


def _frames_of(seconds):
    """Video frames in `seconds` > 0, rounded half away from zero as le-render rounds."""
    return int(math.floor(seconds * FPS + 0.5))


# ---- the utterance session, driven as le-render drives it --------------------------------


def _require_teeth_members(bundle):
    with le_core.TesseraCarriage(bundle) as carriage:
        if carriage.complete:
            return
        missing = carriage.missing
        detail = (" (missing: %s)" % ", ".join(missing)
                  if 0 < len(missing) < len(le_core.tessera_slot_keys()) else "")
    raise ClipError("--teeth: the bundle %s carries no tessera members%s" % (bundle, detail))


def _utt_frames(utt, speech, max_frames, teeth, emit):
    """Pushes the speech in 20 ms pieces about two seconds ahead of the frames pulled, ends the
    utterance after the last sample and pulls until the first idle frame after the ramp;
    emit(frame) gets the frames from the first speech frame on. Returns the frame count."""
    buf = np.empty(utt.frame_shape, np.uint8)
    pushed, written, ended, speech_seen = 0, 0, False, False
    start = time.monotonic()
    while True:
        ahead = (written + AHEAD_FRAMES) * FRAME_SAMPLES
        while pushed < speech.size and pushed < ahead:
            utt.push_audio(speech[pushed:pushed + PIECE])
            pushed = min(pushed + PIECE, speech.size)
        if pushed < speech.size:
            utt.push_audio(speech[:0])  # still speaking
        if pushed == speech.size and not ended:
            utt.end_utterance()
            ended = True
        got = utt.pull_frame(out=buf)
        if got is None:
            status = utt.render_status()
            if status.fatal:
                raise ClipError("rendering failed: " + status.text)
            if teeth:
                t = utt.tessera_stats()
                if t.state < 0:
                    raise ClipError("the teeth stage failed: " + t.text)
            if not speech_seen and ended and time.monotonic() - start > NO_SPEECH_SECONDS:
                raise ClipError("no speech frame was produced")
            time.sleep(PULL_POLL)
            continue
        _, info = got
        if info.kind == le_core.FrameKind.SPEECH:
            speech_seen = True
        if not speech_seen:
            continue  # idle frames before the speech: the video starts with the speech
        emit(buf)
        written += 1
        if info.kind == le_core.FrameKind.IDLE and ended:
            return written  # ramp over, idle resumed
        if max_frames and written >= max_frames:
            return written


def _render_utt(clip, options, speech, out, tag):
    if not os.path.isdir(clip.motion):
        raise ClipError("motion directory not found: " + clip.motion)
    max_frames = 0
    if options.max_seconds > 0:
        max_frames = _frames_of(options.max_seconds)
        speech = speech[:max_frames * FRAME_SAMPLES]
    encoder = _encoder(clip, options)
    if options.teeth:
        _require_teeth_members(clip.bundle)
    key = ("utt", clip.bundle, jobs.inputs_stamp(clip.bundle), options.model, options.threads)

    def opener():
        try:
            return le_core.Context(clip.bundle, model=options.model, threads=options.threads)
        except le_core.Error as e:
            raise ClipError("cannot open bundle: %s" % e) from None

    with _cache.borrow(key, opener) as (ctx, opened):
        try:
            utt = ctx.utterance(clip.motion, threads=options.threads,
                                motion_ep=options.motion_ep or None,
                                silence_timeout=options.silence_timeout, speech_encoder=encoder,
                                teeth=options.teeth)
        except le_core.Error as e:
            raise ClipError("%scannot start the session: %s" %
                            ("--teeth: " if options.teeth else "", e)) from None
        with utt:
            while True:
                try:
                    if utt.ready():
                        break
                except le_core.Error as e:
                    raise ClipError("cannot load the motion models: %s" % e) from None
                time.sleep(READY_POLL)
            with Mp4Writer(out, ctx.width, ctx.height, options.crf) as writer:
                frames = _utt_frames(utt, speech, max_frames, options.teeth,
                                     writer.add_frame)
                # The sound starts with the first speech frame, the video's first.
                writer.finish(sound_track(speech, 0, frames * FRAME_SAMPLES), tag(frames))
    return frames, opened


# ---- the stream session ------------------------------------------------------------------


def _render_stream(clip, options, speech, out, tag):
    encoder = _encoder(clip, options)
    if options.max_seconds > 0:
        # The frames left out by --skip-frames come on top of --max-seconds.
        speech = speech[:(_frames_of(options.max_seconds) + options.skip_frames) * FRAME_SAMPLES]
    key = ("stream", clip.bundle, jobs.inputs_stamp(clip.bundle), encoder, options.threads,
           options.skip_frames, options.gain)

    def opener():
        try:
            return le_core.Stream(clip.bundle, encoder, threads=options.threads,
                                  skip_frames=options.skip_frames, gain=options.gain)
        except le_core.Error as e:
            raise ClipError("cannot open the stream session: %s" % e) from None

    with _cache.borrow(key, opener) as (stream, opened):
        with Mp4Writer(out, stream.width, stream.height, options.crf) as writer:
            try:
                n = stream.run(speech, lambda i, frame: writer.add_frame(frame), copy=False)
            except le_core.Error as e:
                raise ClipError("rendering failed: %s" % e) from None
            if n == 0:
                raise ClipError("nothing to render: the clip has no frame after --skip-frames")
            # Video frame r shows clip frame r + skip-frames: the speech starts before it.
            offset = -options.skip_frames * FRAME_SAMPLES
            writer.finish(sound_track(speech, offset, n * FRAME_SAMPLES), tag(n))
    return n, opened


# ---- the task ----------------------------------------------------------------------------


def render_clip(clip, options, out_dir):
    """Renders `clip` into out_dir/<name>.mp4 unless an MP4 of the same inputs is there;
    returns the clip's row of the report."""
    _configure_process()
    worker = _worker_name()
    start = time.monotonic()
    try:
        out = clip.out(out_dir)
        encoder = _encoder(clip, options) if options.engine == "stream" else (
            os.environ.get("W2V_ONNX") or os.path.join(clip.motion, "w2v.onnx"))
        if not os.path.isfile(clip.audio):
            raise MediaError("cannot open audio %s: No such file or directory" % clip.audio)
        stamp = jobs.fingerprint(clip, options, encoder, le_core.version())
        kept = read_tag(out)
        if kept and kept.get("inputs") == stamp:
            return jobs.row(clip, "skipped", frames=kept.get("frames", 0),
                            audio_seconds=kept.get("audio_seconds", 0.0), worker=worker)
        speech = read_speech(clip.audio)
        seconds = speech.size / float(RATE)

        def tag(frames):
            return {"inputs": stamp, "frames": frames, "audio_seconds": seconds}

        render = _render_stream if options.engine == "stream" else _render_utt
        frames, opened = render(clip, options, speech, out, tag)
        return jobs.row(clip, "done", frames=frames, audio_seconds=seconds,
                        render_seconds=time.monotonic() - start, worker=worker,
                        opened_session=opened)
    except (ClipError, MediaError, le_core.Error, OSError) as e:
        return jobs.row(clip, "failed", render_seconds=time.monotonic() - start, worker=worker,
                        error=str(e))
