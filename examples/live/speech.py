"""Speech coming in: the microphone's voice gate, and typed text spoken by espeak-ng.

Both give 16 kHz mono 16-bit samples, the utterance session's input.
"""

import functools
import re
import struct
import subprocess
import unicodedata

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


def _pictograph(c):
    """True for what a voice cannot say: emoji and pictographs (symbols from the arrows on,
    which is where they start; the Latin-1 and letterlike ones such as (c), degree and TM are
    spoken by name) and the pieces emoji are built of: skin tones, variation selectors, the
    combining keycap, tags and the zero-width joiner."""
    cp = ord(c)
    return ((cp >= 0x2190 and unicodedata.category(c) == "So") or 0x1F3FB <= cp <= 0x1F3FF or
            0xFE00 <= cp <= 0xFE0F or cp == 0x20E3 or 0xE0000 <= cp <= 0xE007F or cp == 0x200D)


def clean_text(text):
    """The text to speak: emoji and pictographs dropped, invisible format characters dropped,
    other unprintable characters and runs of whitespace made one space. ValueError, its text
    the page's notice, when nothing is left or the text is longer than MAX_TEXT."""
    if not isinstance(text, str):
        raise ValueError("Not spoken: the text is not a string.")
    pictographs = sum(_pictograph(c) for c in text)
    kept = "".join("" if _pictograph(c) or unicodedata.category(c) == "Cf" else
                   c if c.isprintable() else " " for c in text)
    kept = " ".join(kept.split())
    if not kept:
        raise ValueError("Nothing to say (emoji and pictographs are not spoken)." if pictographs
                         else "Nothing to say.")
    if len(kept) > MAX_TEXT:
        raise ValueError("Not spoken: the text is longer than %d characters." % MAX_TEXT)
    return kept


# The voice for each script: Latin is read in English; a text in another script is read by
# that script's voice, which reads the Latin words among it in English too.
SCRIPT_VOICES = {
    "Latin": "en-us", "Cyrillic": "ru", "Greek": "el", "Armenian": "hy", "Georgian": "ka",
    "Hebrew": "he", "Arabic": "ar", "Devanagari": "hi", "Bengali": "bn", "Gurmukhi": "pa",
    "Gujarati": "gu", "Oriya": "or", "Tamil": "ta", "Telugu": "te", "Kannada": "kn",
    "Malayalam": "ml", "Sinhala": "si", "Thai": "th", "Myanmar": "my", "Ethiopic": "am",
    "Hangul": "ko", "Hiragana": "ja", "Katakana": "ja", "Han": "cmn",
}
_SCRIPT = re.compile(r"(?:HALFWIDTH |FULLWIDTH )?(.*?) (?:(?:SMALL |CAPITAL )?LETTER|SYLLABLE|"
                     r"CHARACTER|IDEOGRAPH)\b")


def script_of(c):
    """The script of a letter, from its Unicode name ("Latin", "Cyrillic", "Han", ...); None
    for anything else (digits, punctuation, symbols, marks, modifier letters)."""
    if not unicodedata.category(c).startswith("L"):
        return None
    m = _SCRIPT.match(unicodedata.name(c, ""))
    if m is None or m.group(1) == "MODIFIER":
        return None
    name = m.group(1)
    return "Han" if name.startswith("CJK ") else name.title()


@functools.lru_cache(maxsize=None)
def installed_voices():
    """The language names of espeak-ng's voices here (empty when espeak-ng cannot be run)."""
    try:
        out = subprocess.run(["espeak-ng", "--voices"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, timeout=30, check=True).stdout
    except (OSError, subprocess.SubprocessError):
        return frozenset()
    return frozenset(line.split()[1] for line in out.decode(errors="replace").splitlines()[1:]
                     if len(line.split()) > 1)


def prepare(text, voices=None):
    """(text, voice): the text to speak (clean_text) and the espeak-ng voice that reads its
    script. Latin alone is read in English; any other script, with or without Latin, by its
    own voice. ValueError, its text the page's notice, for what no voice here reads sensibly:
    a script without a voice, two such scripts in one text, and Japanese with kanji (the
    Japanese voice reads kana only; Chinese characters alone are read in Mandarin)."""
    text = clean_text(text)
    scripts = {script_of(c) for c in text} - {None, "Latin"}
    if {"Hiragana", "Katakana"} & scripts:
        if "Han" in scripts:
            raise ValueError("Not spoken: Japanese with kanji is not supported (kana only).")
        scripts -= {"Hiragana", "Katakana"}
        scripts.add("Hiragana")
    if not scripts:
        return text, SCRIPT_VOICES["Latin"]
    if len(scripts) > 1:
        first, *rest = sorted(scripts)
        raise ValueError("Not spoken: %s and %s in one text are not supported." %
                         (", ".join([first] + rest[:-1]), rest[-1]))
    script = scripts.pop()
    voice = SCRIPT_VOICES.get(script)
    if voice is None or voice not in (installed_voices() if voices is None else voices):
        name = "Japanese" if script == "Hiragana" else script + " script"
        raise ValueError("Not spoken: %s is not supported." % name)
    return text, voice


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
