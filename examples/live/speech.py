"""Speech coming in: the microphone's voice gate, and typed text spoken by espeak-ng.

Both give 16 kHz mono 16-bit samples, the utterance session's input.
"""

import struct
import subprocess

import numpy as np

RATE = 16000
STEP = RATE // 50  # the gate decides every 20 ms
MAX_TEXT = 500  # characters of typed text spoken at once


class VoiceGate:
    """Lets the microphone's voiced stretches through and holds back the silence between them.

    The input is cut into 20 ms steps. A step louder than `threshold_db` (dBFS, RMS) opens the
    gate; it stays open `hangover` seconds after the last loud step, so the pauses between words
    keep their length, and lets the last `preroll` seconds before the opening step through, so
    a word's onset is not clipped. While the gate is shut nothing is passed on: the session sees
    a pause in its input, and its silence timeout ends the utterance.
    """

    def __init__(self, threshold_db=-42.0, hangover=0.3, preroll=0.1):
        self.threshold = (10.0 ** (threshold_db / 20.0) * 32768.0) ** 2  # mean square, int16
        self.hang_steps = int(round(hangover * RATE / STEP))
        self.pre_steps = int(round(preroll * RATE / STEP))
        self.reset()

    def reset(self):
        self._carry = np.empty(0, np.int16)
        self._held = []  # the quiet steps before an opening (at most pre_steps)
        self._open_for = 0  # steps the gate stays open without another loud step

    @property
    def is_open(self):
        return self._open_for > 0

    def feed(self, pcm):
        """Takes microphone samples (int16); returns the samples to pass on (int16, possibly
        empty), in order."""
        data = np.concatenate((self._carry, np.asarray(pcm, np.int16)))
        whole = data.size - data.size % STEP
        self._carry = data[whole:].copy()
        out = []
        for i in range(0, whole, STEP):
            step = data[i:i + STEP]
            level = np.mean(np.square(step, dtype=np.float64))
            if level > self.threshold:
                if self._open_for == 0:
                    out.extend(self._held)
                    self._held = []
                self._open_for = self.hang_steps + 1
            if self._open_for > 0:
                out.append(step)
                self._open_for -= 1
            elif self.pre_steps > 0:
                self._held.append(step)
                del self._held[:-self.pre_steps]
        return np.concatenate(out) if out else np.empty(0, np.int16)


def clean_text(text):
    """The text to speak: printable characters only, whitespace collapsed; ValueError when
    nothing is left or it is longer than MAX_TEXT."""
    if not isinstance(text, str):
        raise ValueError("text is not a string")
    kept = "".join(c if c.isprintable() else " " for c in text)
    kept = " ".join(kept.split())
    if not kept:
        raise ValueError("text is empty")
    if len(kept) > MAX_TEXT:
        raise ValueError("text is longer than %d characters" % MAX_TEXT)
    return kept


def synthesize(text, voice="en-us", speed=150, timeout=30):
    """`text` spoken by espeak-ng, as 16 kHz mono int16. The text goes in on standard input,
    never on the command line."""
    wav = subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "--stdin", "--stdout"],
                         input=text.encode("utf-8"), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, timeout=timeout, check=True).stdout
    rate, pcm = read_wav_stream(wav)
    return resample(pcm, rate, RATE)


def read_wav_stream(data):
    """(rate, int16 mono samples) of a 16-bit PCM WAV written to a pipe (its sizes may be
    placeholders: the data chunk runs to the end)."""
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError("not a WAV stream")
    at, rate, channels = 12, None, None
    while at + 8 <= len(data):
        tag, size = data[at:at + 4], int.from_bytes(data[at + 4:at + 8], "little")
        body = at + 8
        if tag == b"fmt ":
            fmt, channels, rate = struct.unpack_from("<HHI", data, body)
            bits = struct.unpack_from("<H", data, body + 14)[0]
            if fmt != 1 or bits != 16 or channels < 1:
                raise ValueError("WAV stream is not 16-bit PCM")
        elif tag == b"data":
            if rate is None:
                raise ValueError("WAV stream without a format chunk")
            raw = data[body:]
            raw = raw[:len(raw) - len(raw) % (2 * channels)]
            pcm = np.frombuffer(raw, "<i2").reshape(-1, channels)
            return rate, pcm.mean(axis=1).astype(np.int16) if channels > 1 else pcm[:, 0].copy()
        at = body + size + (size & 1)
    raise ValueError("WAV stream without data")


def resample(pcm, rate, to):
    """Band-limited resampling of int16 samples by the discrete Fourier transform."""
    if rate == to or pcm.size == 0:
        return np.asarray(pcm, np.int16)
    n = int(round(pcm.size * to / rate))
    spectrum = np.fft.rfft(pcm.astype(np.float64))
    keep = min(spectrum.size, n // 2 + 1)
    out = np.fft.irfft(spectrum[:keep], n) * (n / pcm.size)
    return np.clip(np.round(out), -32768, 32767).astype(np.int16)
