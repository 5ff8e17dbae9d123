"""The avatar behind the page: one utterance session, the speech segments that feed it, and
its frames as JPEG together with the speech each one shows."""

import collections
import io
import time

import numpy as np
from PIL import Image

import le_core
from le_core import FrameKind, State

from speech import RATE

SAMPLES_PER_FRAME = le_core.FRAME_SAMPLES  # 40 ms of speech per frame
MAX_SEGMENT_SAMPLES = 60 * RATE  # a microphone utterance is ended after a minute
MAX_WAITING = 4  # segments waiting for their turn; more are refused
MARGIN = 0.1  # s: a microphone segment is closed this long before the session's timeout
STATE_NAMES = {State.IDLE: "idle", State.LISTENING: "listening", State.SPEAKING: "speaking",
               State.RAMPING: "ramping"}


class Segment:
    """Speech the session turns into one utterance: its samples as pushed (the sound of its
    speech frames) and where it stands."""

    def __init__(self, source, now):
        self.source = source  # "mic" or "text"
        self.pcm = bytearray()
        self.last_audio = now  # when its latest samples came in
        self.ended = False  # no more samples will join it
        self.ended_at = now
        self.busy_seen = False  # the session was seen listening or speaking for it
        self.frames_out = 0  # its speech frames pulled so far

    @property
    def samples(self):
        return len(self.pcm) // 2

    def add(self, pcm, now):
        self.pcm += np.ascontiguousarray(pcm, "<i2").tobytes()
        self.last_audio = now

    def end(self, now):
        if not self.ended:
            self.ended = True
            self.ended_at = now

    def sound(self, seq):
        """The 40 ms of speech that speech frame `seq` shows (silence past the end)."""
        out = np.zeros(SAMPLES_PER_FRAME, np.int16)
        if seq >= 0:
            at = seq * SAMPLES_PER_FRAME * 2
            piece = self.pcm[at:at + SAMPLES_PER_FRAME * 2]
            out[:len(piece) // 2] = np.frombuffer(piece, "<i2")
        return out


class Feeder:
    """Feeds speech segments into the session, one utterance each.

    The session makes one utterance of everything pushed until it ends (an end call, or no push
    for its silence timeout), and audio pushed while it is still finishing an utterance joins
    that utterance. So a segment is pushed only once the session is done with the one before:
    the session was seen listening or speaking for it and is now ramping or idle. Segments that
    arrive meanwhile wait their turn. A microphone segment takes the microphone's voiced
    stretches while they come less than the timeout apart (less a margin, so the session cannot
    have ended it first); the session's timeout then ends it. Typed text is one segment, ended
    at once. After an interrupt nothing is pushed before a frame of the session's new course
    was pulled: audio pushed before the session has taken the interrupt in would be dropped.
    """

    def __init__(self, utt, silence_timeout):
        self.utt = utt
        self.timeout = silence_timeout
        self.current = None  # the segment the session is working on
        self.waiting = collections.deque()  # not pushed yet
        self.playing = collections.deque()  # pushed, speech frames may still come
        self.hold = False  # interrupted: wait for a frame before pushing again
        self.listen_due = False  # a segment was pushed: show listening

    def _close_if_paused(self, seg, now):
        """Ends a microphone segment whose voice paused for the timeout (less the margin)."""
        if seg.source == "mic" and not seg.ended and now - seg.last_audio >= self.timeout - MARGIN:
            seg.end(now)

    def mic_audio(self, pcm, now):
        """Takes the voice gate's output (int16, possibly empty)."""
        if pcm.size == 0:
            return
        cur = self.current
        if cur is not None:
            self._close_if_paused(cur, now)
        if cur is not None and cur.source == "mic" and not cur.ended:
            self.utt.push_audio(pcm)
            cur.add(pcm, now)
            if cur.samples >= MAX_SEGMENT_SAMPLES:
                cur.end(now)
                self.utt.end_utterance()
            return
        tail = self.waiting[-1] if self.waiting else None
        if tail is not None:
            self._close_if_paused(tail, now)
        if tail is None or tail.source != "mic" or tail.ended:
            if len(self.waiting) >= MAX_WAITING:
                return
            tail = Segment("mic", now)
            self.waiting.append(tail)
        tail.add(pcm, now)
        if tail.samples >= MAX_SEGMENT_SAMPLES:
            tail.end(now)
        self._advance(now)

    def say(self, pcm, now):
        """Queues typed text's speech; False when too much is waiting already."""
        if len(self.waiting) >= MAX_WAITING:
            return False
        seg = Segment("text", now)
        seg.add(pcm, now)
        seg.end(now)
        self.waiting.append(seg)
        self._advance(now)
        return True

    def interrupt(self):
        self.utt.interrupt()
        self.current = None
        self.waiting.clear()
        self.playing.clear()
        self.hold = True
        self.listen_due = False

    def tick(self, state, now):
        """Follows the session's state (called every few milliseconds)."""
        cur = self.current
        if cur is not None:
            if state in (State.LISTENING, State.SPEAKING):
                cur.busy_seen = True
            self._close_if_paused(cur, now)
            done = cur.busy_seen and state in (State.IDLE, State.RAMPING)
            # A segment the session was never seen working on: over once it has been idle for
            # longer than the timeout.
            stale = state == State.IDLE and now - cur.ended_at >= self.timeout + 0.5
            if cur.ended and (done or stale):
                self.current = None
        for seg in self.waiting:
            self._close_if_paused(seg, now)
        self._advance(now)

    def shown_states(self, state):
        """The states to show, in order, for the session's `state` (after tick()). Listening
        starts when a segment is pushed, as the first-frame latency counts, not when the
        session's loop takes it in: the motion engine may have its first frame under way so
        soon that no poll sees the session listening. A segment pushed while the session still
        ramps from the one before is shown listening once the ramp is over."""
        cur = self.current
        out = []
        if self.listen_due and state != State.RAMPING:
            self.listen_due = False
            out.append(State.LISTENING)
        if state == State.IDLE and cur is not None and not cur.busy_seen:
            state = State.LISTENING
        out.append(state)
        return out

    def _advance(self, now):
        if self.current is not None or not self.waiting or self.hold:
            return
        seg = self.waiting.popleft()
        self.current = seg
        self.playing.append(seg)
        self.listen_due = True
        self.utt.push_audio(np.frombuffer(seg.pcm, "<i2"))
        seg.ended_at = now
        if seg.ended:
            self.utt.end_utterance()

    def on_frame(self, info):
        """The speech a pulled frame shows (int16), or None for idle and ramp frames."""
        self.hold = False
        head = self.playing[0] if self.playing else None
        if info.kind != FrameKind.SPEECH:
            # An utterance's speech frames come in one run, then its ramp.
            if head is not None and head.frames_out and head is not self.current:
                self.playing.popleft()
            return None
        if head is not None and head.frames_out and info.seq == 0:
            self.playing.popleft()  # the next utterance begins
            head = self.playing[0] if self.playing else None
        if head is None:
            return np.zeros(SAMPLES_PER_FRAME, np.int16)
        head.frames_out += 1
        return head.sound(info.seq)


class Avatar:
    """The utterance session with its feeder, and the frames it shows encoded as JPEG."""

    def __init__(self, ctx, utt, silence_timeout, scale=2, quality=80):
        self.ctx = ctx
        self.utt = utt
        self.feeder = Feeder(utt, silence_timeout)
        self.frame = np.empty(ctx.frame_shape, np.uint8)
        self.scale = scale
        self.quality = quality
        self.size = (-(-ctx.width // scale), -(-ctx.height // scale))  # as reduce() rounds
        self.encode_ms = 0.0  # moving average

    def pull(self):
        """(FrameInfo, speech or None) of the next ready frame, now in self.frame; or None."""
        got = self.utt.pull_frame(self.frame)
        if got is None:
            return None
        info = got[1]
        return info, self.feeder.on_frame(info)

    def encode(self):
        """self.frame as JPEG, reduced by the scale (any thread; Pillow releases the GIL)."""
        t0 = time.perf_counter()
        img = Image.frombuffer("RGB", (self.ctx.width, self.ctx.height), self.frame, "raw", "RGB",
                               0, 1)
        if self.scale > 1:
            img = img.reduce(self.scale)
        out = io.BytesIO()
        img.save(out, "JPEG", quality=self.quality)
        ms = (time.perf_counter() - t0) * 1e3
        self.encode_ms = ms if self.encode_ms == 0 else 0.9 * self.encode_ms + 0.1 * ms
        return out.getvalue()

    def stats(self):
        return self.utt.stats()
