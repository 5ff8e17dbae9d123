"""The media side of a batch clip, through the ffmpeg program: the speech decoded to 16 kHz mono
16-bit samples, and the MP4 written the way le-render writes it.

le-render's MP4 is H.264 (libx264, preset veryfast, the given CRF, a keyframe every 50 frames,
RGB converted to 4:2:0 with the bilinear scaler) at 25 fps, and AAC at 64 kb/s of the 16 kHz
mono speech, the track exactly as long as the video. Its length is known only after the last
frame, so the video is encoded first into a Matroska file beside the output, and the second
step copies it and adds the sound. Both files carry a ".part" name until the MP4 is complete;
the encoders die with the process that started them.
"""

import ctypes
import json
import os
import signal
import subprocess
import tempfile

import numpy as np

FPS = 25
RATE = 16000
FRAME_SAMPLES = RATE // FPS
TAG_PREFIX = "le_core.batch "  # the MP4's comment: this prefix and the clip's record (JSON)

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


class MediaError(RuntimeError):
    """A clip's audio cannot be read, or its MP4 cannot be written; the text says why."""


def _die_with_parent():
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def _last_line(text):
    lines = [ln.strip() for ln in text.splitlines() if ln.strip()]
    return lines[-1] if lines else "ffmpeg failed without a message"


def read_speech(path):
    """Any audio ffmpeg reads as int16 samples at 16 kHz, one channel; MediaError with the
    reader's own text when it cannot be read or holds no sample."""
    run = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-vn", "-f", "s16le",
                          "-ac", "1", "-ar", str(RATE), "pipe:1"], capture_output=True,
                         preexec_fn=_die_with_parent)
    if run.returncode != 0:
        why = _last_line(run.stderr.decode("utf-8", "replace"))
        if why.startswith(path + ": "):
            why = why[len(path) + 2:]  # ffmpeg names the file; the text names it once
        raise MediaError("cannot open audio %s: %s" % (path, why))
    pcm = np.frombuffer(run.stdout, np.int16)
    if pcm.size == 0:
        raise MediaError("no audio samples in %s" % path)
    return pcm


def sound_track(speech, offset, total):
    """The sound of a video of `total` samples: the speech starting `offset` samples into it
    (negative: its first -offset samples are not heard), silence elsewhere."""
    track = np.zeros(total, np.int16)
    lo, hi = max(offset, 0), min(total, offset + speech.size)
    if hi > lo:
        track[lo:hi] = speech[lo - offset:hi - offset]
    return track


def read_tag(path):
    """The record an MP4 written here carries, or None (no file, another writer, unreadable)."""
    if not os.path.isfile(path):
        return None
    run = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format_tags=comment", "-of",
                          "json", path], capture_output=True, text=True,
                         preexec_fn=_die_with_parent)
    if run.returncode != 0:
        return None
    try:
        comment = json.loads(run.stdout).get("format", {}).get("tags", {}).get("comment", "")
        if comment.startswith(TAG_PREFIX):
            return json.loads(comment[len(TAG_PREFIX):])
    except ValueError:
        pass
    return None


def part_paths(out):
    """The two temporary files of the MP4 `out`: the video alone, then the MP4 being muxed."""
    return out + ".video.part", out + ".part"


def _unlink(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


class Mp4Writer:
    """Frames in, one at a time; finish() adds the sound and puts the MP4 in place. A writer
    that is closed before finish() leaves no file behind.

    A temporary file left by an earlier attempt at the same clip (a worker that died) is
    unlinked first, so an encoder still writing to it writes to a file no one will see.
    """

    def __init__(self, out, width, height, crf):
        self.out = out
        self.frames = 0
        self._video, self._part = part_paths(out)
        for p in (self._video, self._part):
            _unlink(p)
        self._log = tempfile.TemporaryFile()
        self._proc = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24",
             "-s", "%dx%d" % (width, height), "-r", str(FPS), "-i", "pipe:0", "-an",
             "-c:v", "libx264", "-preset", "veryfast", "-crf", str(crf), "-g", str(2 * FPS),
             "-pix_fmt", "yuv420p", "-sws_flags", "bilinear", "-f", "matroska", self._video],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=self._log,
            preexec_fn=_die_with_parent)
        self._done = False

    def _failure(self, what):
        self._log.seek(0)
        return MediaError("%s %s: %s" % (what, self.out, _last_line(
            self._log.read().decode("utf-8", "replace"))))

    def add_frame(self, rgb):
        try:
            self._proc.stdin.write(memoryview(np.ascontiguousarray(rgb)).cast("B"))
        except BrokenPipeError:
            self._proc.wait()
            raise self._failure("cannot encode") from None
        self.frames += 1

    def finish(self, track, tag):
        """Encodes `track` (int16, the video's length in samples) as the sound, copies the
        video beside it into the MP4, tags it with `tag` (a JSON-able record) and renames it
        into place."""
        self._proc.stdin.close()
        if self._proc.wait() != 0:
            raise self._failure("cannot encode")
        self._log.seek(0)
        self._log.truncate()
        mux = subprocess.run(
            ["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", self._video, "-f", "s16le",
             "-ar", str(RATE), "-ac", "1", "-i", "pipe:0", "-map", "0:v", "-map", "1:a",
             "-c:v", "copy", "-c:a", "aac", "-b:a", "64000",
             "-metadata", "comment=" + TAG_PREFIX + json.dumps(tag, sort_keys=True),
             "-f", "mp4", self._part], input=np.ascontiguousarray(track, np.int16).tobytes(),
            stdout=subprocess.DEVNULL, stderr=self._log, preexec_fn=_die_with_parent)
        if mux.returncode != 0:
            raise self._failure("cannot write")
        os.replace(self._part, self.out)
        self._done = True
        self.close()

    def close(self):
        """Stops the encoder and removes the temporary files (and nothing else)."""
        if self._proc.poll() is None:
            self._proc.kill()
            self._proc.wait()
        if self._proc.stdin and not self._proc.stdin.closed:
            try:
                self._proc.stdin.close()
            except BrokenPipeError:
                pass
        for p in (self._video, self._part):
            _unlink(p)
        self._log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
