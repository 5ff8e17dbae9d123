"""The live server's parts on their own: the voice gate, the page's messages, the feeder that
turns speech segments into the session's utterances, and the typed text's speech: what is
left of it, the voice that reads it, or the notice that refuses it."""

import json
import os
import shutil
import struct
import subprocess

import numpy as np
import pytest

import protocol
import speech
from conftest import HERE, LIVE_DIR
from avatar import MARGIN, MAX_WAITING, SAMPLES_PER_FRAME, Feeder
from le_core import FrameInfo, FrameKind, State
from speech import STEP, VoiceGate

# ---- voice gate ----------------------------------------------------------------------------

QUIET, LOUD = -60.0, -20.0  # dBFS


def _signal(steps, loud, level=LOUD):
    """`steps` 20 ms steps: a sine at `level` in the steps of `loud` ([start, end) pairs), a
    quiet one elsewhere; every sample distinct enough to tell where output came from."""
    t = np.arange(steps * STEP)
    amp = np.full(t.size, 32768 * 10 ** (QUIET / 20) * np.sqrt(2))
    for a, b in loud:
        amp[a * STEP:b * STEP] = 32768 * 10 ** (level / 20) * np.sqrt(2)
    return np.round(amp * np.sin(2 * np.pi * 437 * t / 16000 + 0.1)).astype(np.int16)


def _steps(pcm, ranges):
    return np.concatenate([pcm[a * STEP:b * STEP] for a, b in ranges]) if ranges else pcm[:0]


# (name, total steps, loud ranges, level, passed ranges); defaults: preroll 5 steps, hangover 15
GATE_CASES = [
    ("silence", 150, [], LOUD, []),
    ("one burst", 150, [(50, 55)], LOUD, [(45, 70)]),
    ("a burst at the start", 150, [(0, 5)], LOUD, [(0, 20)]),
    ("a burst at the end", 60, [(55, 60)], LOUD, [(50, 60)]),
    ("bursts closer than the hangover", 150, [(50, 55), (65, 70)], LOUD, [(45, 85)]),
    ("bursts farther apart", 150, [(20, 25), (80, 85)], LOUD, [(15, 40), (75, 100)]),
    ("below the threshold", 150, [(50, 80)], -45.0, []),
    ("just above it", 150, [(50, 80)], -39.0, [(45, 95)]),
]


@pytest.mark.parametrize("name,steps,loud,level,passed", GATE_CASES, ids=[c[0] for c in GATE_CASES])
def test_voice_gate_passes_voice_with_preroll_and_hangover(name, steps, loud, level, passed):
    pcm = _signal(steps, loud, level)
    gate = VoiceGate(threshold_db=-42.0, hangover=0.3, preroll=0.1)
    np.testing.assert_array_equal(gate.feed(pcm), _steps(pcm, passed))


def test_voice_gate_output_does_not_depend_on_how_the_input_is_cut():
    pcm = _signal(200, [(30, 40), (52, 60), (120, 150)])
    whole = VoiceGate().feed(pcm)
    rng = np.random.default_rng(7)
    gate, out, at = VoiceGate(), [], 0
    while at < pcm.size:
        n = int(rng.integers(1, 900))
        out.append(gate.feed(pcm[at:at + n]))
        at += n
    np.testing.assert_array_equal(np.concatenate(out), whole)
    assert whole.size > 0


def test_voice_gate_reset_forgets_an_open_gate_and_the_preroll():
    pcm = _signal(40, [(10, 15)])
    gate = VoiceGate()
    gate.feed(pcm[:15 * STEP])
    assert gate.is_open
    gate.reset()
    assert not gate.is_open
    assert gate.feed(np.zeros(10 * STEP, np.int16)).size == 0


# ---- messages from the page -----------------------------------------------------------------

GOOD_MESSAGES = [
    (b"\x01\x00\xff\x7f", ("audio", [1, 32767])),
    (bytes(2 * protocol.MAX_MIC_SAMPLES), ("audio", None)),
    ('{"type":"mic","on":true}', ("mic", True)),
    ('{"type":"mic","on":false}', ("mic", False)),
    ('{"type":"say","text":"Hello"}', ("say", "Hello")),
    ('{"type":"stop","extra":1}', ("stop", None)),
]


@pytest.mark.parametrize("message,expected", GOOD_MESSAGES)
def test_page_messages_are_understood(message, expected):
    kind, value = protocol.parse(message)
    assert kind == expected[0]
    if kind == "audio":
        assert value.dtype == np.int16 and value.size == len(message) // 2
        if expected[1] is not None:
            assert value.tolist() == expected[1]
    else:
        assert value == expected[1]


BAD_MESSAGES = [
    (b"", "0 bytes"),
    (b"\x01", "1 bytes"),
    (b"\x01\x02\x03", "3 bytes"),
    (bytes(2 * protocol.MAX_MIC_SAMPLES + 2), "32002 bytes"),
    ("", "not JSON"),
    ("{not json", "not JSON"),
    ("\x00\xff garbage", "not JSON"),
    ("[1, 2]", "is a list"),
    ("42", "is a int"),
    ("null", "is a NoneType"),
    ('{"on": true}', "unknown message type"),
    ('{"type": "jump"}', "unknown message type"),
    ('{"type": ["mic"]}', "unknown message type"),
    ('{"type": "mic"}', '"on"'),
    ('{"type": "mic", "on": 1}', '"on"'),
    ('{"type": "say"}', '"text"'),
    ('{"type": "say", "text": 5}', '"text"'),
    ('{"type": "say", "text": "%s"}' % ("a" * protocol.MAX_TEXT_MESSAGE), "characters"),
    (12345, "type int"),
]


@pytest.mark.parametrize("message,reason", BAD_MESSAGES, ids=range(len(BAD_MESSAGES)))
def test_bad_page_messages_are_refused_with_a_reason(message, reason):
    with pytest.raises(protocol.BadMessage, match=reason.replace("[", r"\[")):
        protocol.parse(message)


def test_frame_messages_round_trip():
    audio = np.arange(-320, 320, dtype=np.int16)
    data = protocol.pack_frame(1, 7, 2**32 + 5, audio, b"\xff\xd8jpeg")
    kind, seq, index, got, jpeg = protocol.unpack_frame(data)
    assert (kind, seq, index, jpeg) == (1, 7, 5, b"\xff\xd8jpeg")
    np.testing.assert_array_equal(got, audio)
    assert len(data) == protocol.FRAME_HEAD.size + 1280 + 6
    empty = protocol.unpack_frame(protocol.pack_frame(0, -1, 3, (), b"j"))
    assert empty[:3] == (0, -1, 3) and empty[3].size == 0
    with pytest.raises(protocol.BadMessage):
        protocol.unpack_frame(data[:-1])


def test_server_messages_are_json_objects_with_their_type():
    assert json.loads(protocol.text("status", state="idle", fps=25.0)) == {
        "type": "status", "state": "idle", "fps": 25.0}


def test_dropped_messages_are_logged_at_most_twenty_a_second(caplog, monkeypatch):
    import server

    clock = [100.0]
    monkeypatch.setattr(server.time, "monotonic", lambda: clock[0])
    throttle = server.Throttle()
    with caplog.at_level("WARNING", logger="live"):
        for i in range(25):
            throttle.drop("reason %d" % i)
        clock[0] += 1.5
        throttle.drop("later")
    lines = [r.getMessage() for r in caplog.records]
    assert lines == (["dropped a bad message: reason %d" % i for i in range(20)] +
                     ["dropped 5 more bad messages", "dropped a bad message: later"])


# ---- the feeder ----------------------------------------------------------------------------

T = 0.6  # the session's silence timeout in these tests


class FakeSession:
    """Records what the feeder asks of the session."""

    def __init__(self):
        self.calls = []
        self.pushed = []

    def push_audio(self, pcm):
        self.calls.append("push")
        self.pushed.append(np.array(pcm, np.int16))

    def end_utterance(self):
        self.calls.append("end")

    def interrupt(self):
        self.calls.append("interrupt")


def _feeder():
    utt = FakeSession()
    return Feeder(utt, T), utt


def _pcm(n, start=0):
    return (np.arange(start, start + n) % 30000).astype(np.int16)


def _speech_frame(seq):
    return FrameInfo(0, FrameKind.SPEECH, 0, seq)


def _frame(kind):
    return FrameInfo(0, kind, 0, -1)


def test_typed_text_is_pushed_and_ended_at_once_when_the_session_is_free():
    f, utt = _feeder()
    assert f.say(_pcm(1000), 0.0)
    assert utt.calls == ["push", "end"]
    np.testing.assert_array_equal(utt.pushed[0], _pcm(1000))


# (name, states the session shows (time, state), pushed after each) for a second text that
# arrives while the first is under way: it is pushed only once the session is done with the
# first one.
HOLD_CASES = [
    ("spoken, then ramping", [(0.1, State.LISTENING), (0.5, State.SPEAKING),
                              (2.0, State.RAMPING)], [False, False, True]),
    ("spoken, then idle", [(0.1, State.SPEAKING), (2.0, State.IDLE)], [False, True]),
    ("the previous ramp is not the end", [(0.01, State.RAMPING), (0.02, State.IDLE),
                                          (0.05, State.LISTENING), (1.0, State.RAMPING)],
     [False, False, False, True]),
    ("never seen busy: idle past the timeout", [(0.3, State.IDLE), (T + 0.4, State.IDLE),
                                                (T + 0.6, State.IDLE)], [False, False, True]),
]


@pytest.mark.parametrize("name,states,pushed", HOLD_CASES, ids=[c[0] for c in HOLD_CASES])
def test_a_segment_waits_until_the_session_is_done_with_the_one_before(name, states, pushed):
    f, utt = _feeder()
    f.say(_pcm(1000), 0.0)
    f.say(_pcm(500, 1000), 0.0)
    assert utt.calls == ["push", "end"]
    for (t, state), want in zip(states, pushed):
        f.tick(state, t)
        assert (utt.calls == ["push", "end"] * 2) == want, (t, state)
    np.testing.assert_array_equal(utt.pushed[1], _pcm(500, 1000))


def test_microphone_stretches_join_while_their_pauses_are_shorter_than_the_timeout():
    f, utt = _feeder()
    f.mic_audio(_pcm(320), 0.0)
    f.mic_audio(_pcm(320), 0.02)
    f.tick(State.LISTENING, 0.1)
    f.mic_audio(_pcm(320), T - MARGIN - 0.01)  # a pause the session cannot have ended on
    assert utt.calls == ["push"] * 3
    # A longer pause: the next stretch is another utterance, held until this one is over.
    f.mic_audio(_pcm(640, 7), 2 * (T - MARGIN))
    assert utt.calls == ["push"] * 3
    f.mic_audio(_pcm(320, 9), 2 * (T - MARGIN) + 0.02)
    f.tick(State.SPEAKING, 1.1)
    assert utt.calls == ["push"] * 3
    f.tick(State.RAMPING, 1.2)
    assert utt.calls == ["push"] * 4  # held speech at once; the voice goes on, no end
    np.testing.assert_array_equal(utt.pushed[3], np.concatenate((_pcm(640, 7), _pcm(320, 9))))
    f.mic_audio(_pcm(320), 1.22)
    assert utt.calls == ["push"] * 5


def test_a_held_microphone_stretch_already_over_is_pushed_and_ended():
    f, utt = _feeder()
    f.say(_pcm(1000), 0.0)
    f.mic_audio(_pcm(640), 0.1)
    f.tick(State.SPEAKING, 0.2)
    f.tick(State.SPEAKING, 0.1 + T)  # the voice paused meanwhile
    f.tick(State.IDLE, 3.0)
    assert utt.calls == ["push", "end", "push", "end"]


def test_a_very_long_microphone_utterance_is_ended():
    f, utt = _feeder()
    piece = _pcm(16000)
    for i in range(61):
        f.mic_audio(piece, i * 0.2)
    assert utt.calls.count("end") == 1 and utt.calls.index("end") == 60
    assert f.waiting and f.waiting[0].source == "mic"  # the rest waits for the next turn


def test_waiting_segments_are_bounded():
    f, utt = _feeder()
    f.say(_pcm(100), 0.0)
    assert all(f.say(_pcm(100), 0.0) for _ in range(MAX_WAITING))
    assert not f.say(_pcm(100), 0.0)
    assert len(f.waiting) == MAX_WAITING


def test_after_an_interrupt_nothing_is_pushed_before_the_next_frame():
    f, utt = _feeder()
    f.say(_pcm(1000), 0.0)
    f.say(_pcm(1000), 0.0)
    f.interrupt()
    assert utt.calls == ["push", "end", "interrupt"] and not f.waiting
    f.say(_pcm(500), 0.1)
    f.tick(State.IDLE, 5.0)
    assert utt.calls == ["push", "end", "interrupt"]
    assert f.on_frame(_frame(FrameKind.RAMP)) is None
    f.tick(State.RAMPING, 5.1)
    assert utt.calls == ["push", "end", "interrupt", "push", "end"]


def test_speech_frames_carry_the_speech_they_show():
    f, utt = _feeder()
    a, b = _pcm(1500), _pcm(700, 5000)
    f.say(a, 0.0)
    f.say(b, 0.0)
    got = [f.on_frame(_speech_frame(s)) for s in range(3)]
    np.testing.assert_array_equal(np.concatenate(got)[:1500], a)
    assert not got[2][1500 - 2 * SAMPLES_PER_FRAME:].any()  # past the end: silence
    f.tick(State.SPEAKING, 0.1)
    f.tick(State.RAMPING, 0.2)  # b is pushed while a's ramp is still to be pulled
    assert f.on_frame(_frame(FrameKind.RAMP)) is None
    np.testing.assert_array_equal(f.on_frame(_speech_frame(0)), b[:SAMPLES_PER_FRAME])
    np.testing.assert_array_equal(f.on_frame(_speech_frame(1))[:60], b[SAMPLES_PER_FRAME:])


def test_a_new_utterance_is_recognised_by_its_first_frame_without_a_ramp_between():
    f, utt = _feeder()
    a, b = _pcm(1280), _pcm(1280, 9000)
    f.say(a, 0.0)
    f.say(b, 0.0)
    f.on_frame(_speech_frame(0))
    f.tick(State.SPEAKING, 0.1)
    f.tick(State.IDLE, 0.2)
    np.testing.assert_array_equal(f.on_frame(_speech_frame(1)), a[640:])
    np.testing.assert_array_equal(f.on_frame(_speech_frame(0)), b[:640])


def test_listening_is_shown_from_the_push_until_the_session_is_seen_working():
    f, _ = _feeder()
    shown = f.shown_states(State.IDLE)
    f.say(_pcm(1000), 0.0)
    f.say(_pcm(1000), 0.0)
    steps = [(0.001, State.IDLE), (0.05, State.SPEAKING), (1.0, State.RAMPING),
             (1.01, State.RAMPING), (1.2, State.IDLE), (1.25, State.SPEAKING), (3.0, State.IDLE),
             ("say", None), (3.105, State.SPEAKING)]
    for t, state in steps:
        if t == "say":
            f.say(_pcm(1000), 3.1)
            continue
        f.tick(state, t)
        shown += f.shown_states(state)
    collapsed = [s for i, s in enumerate(shown) if i == 0 or s != shown[i - 1]]
    # The second text is pushed during the first one's ramp: ramping is still shown, then
    # listening. The third one's listening is shown although no poll saw the session in it.
    assert collapsed == [State.IDLE, State.LISTENING, State.SPEAKING, State.RAMPING,
                         State.LISTENING, State.SPEAKING, State.IDLE, State.LISTENING,
                         State.SPEAKING]


def test_a_speech_frame_without_a_segment_is_silent():
    f, _ = _feeder()
    out = f.on_frame(_speech_frame(4))
    assert out.shape == (SAMPLES_PER_FRAME,) and not out.any()


# ---- typed text ----------------------------------------------------------------------------

TEXT_CASES = [
    ("Hello", "Hello"),
    ("  two   words \n", "two words"),
    ("bell\x07 and\ttab", "bell and tab"),
    ("x" * speech.MAX_TEXT, "x" * speech.MAX_TEXT),
]


@pytest.mark.parametrize("text,kept", TEXT_CASES)
def test_typed_text_is_cleaned(text, kept):
    assert speech.clean_text(text) == kept


@pytest.mark.parametrize("text", ["", "   ", "\x00\x01", "x" * (speech.MAX_TEXT + 1), None, 3])
def test_unusable_text_is_refused(text):
    with pytest.raises(ValueError):
        speech.clean_text(text)


# (typed text, what is spoken and by which voice, or the page's notice): emoji and pictographs
# dropped, each script read by its own voice, the rest refused saying what is not supported.
SAY_CASES = [
    ("", "Nothing to say."),
    (" \t\n\u00a0 ", "Nothing to say."),
    ("😀✨👍\U0001f3fd", "Nothing to say (emoji and pictographs are not spoken)."),
    ("Hello 😀 there 👍\U0001f3fd!", ("Hello there !", "en-us")),
    ("I ❤\ufe0f tea ☕", ("I tea", "en-us")),
    ("flags 🇫🇷, family 👨\u200d👩\u200d👧 #\ufe0f\u20e3", ("flags , family #", "en-us")),
    ("café © 20° ™", ("café © 20° ™", "en-us")),
    ("ＡＢ ʰi", ("ＡＢ ʰi", "en-us")),
    ("Привет, world", ("Привет, world", "ru")),
    ("こんにちは カタカナー", ("こんにちは カタカナー", "ja")),
    ("今天天气很好", ("今天天气很好", "cmn")),
    ("안녕하세요", ("안녕하세요", "ko")),
    ("Καλημέρα", ("Καλημέρα", "el")),
    ("नमस्\u200dते", ("नमस्ते", "hi")),
    ("สวัสดี", "Not spoken: Thai script is not supported."),  # no voice
    ("ᚠᚢᚦ", "Not spoken: Runic script is not supported."),
    ("Привет Καλημέρα", "Not spoken: Cyrillic and Greek in one text are not supported."),
    ("今日はいい天気", "Not spoken: Japanese with kanji is not supported (kana only)."),
]
# The voices of this table, as if every other were missing: "th" is, for the Thai case.
SAY_VOICES = {"en-us", "ru", "ja", "cmn", "ko", "el", "hi"}


@pytest.mark.parametrize("text,spoken", SAY_CASES)
def test_typed_text_gets_a_voice_for_its_script_or_a_notice(text, spoken):
    if isinstance(spoken, tuple):
        assert speech.prepare(text, SAY_VOICES) == spoken
    else:
        with pytest.raises(ValueError) as refused:
            speech.prepare(text, SAY_VOICES)
        assert str(refused.value) == spoken


def test_every_script_voice_is_installed_and_reads_its_script_far_shorter_than_english():
    """espeak-ng's English voice spells other scripts out letter by letter ("Japanese letter",
    over and over); the script's own voice says the words."""
    assert set(speech.SCRIPT_VOICES.values()) <= speech.installed_voices()
    for text in ("こんにちは", "Привет, мир",
                 "ሰላም"):
        text, voice = speech.prepare(text)
        own, english = speech.synthesize(text, voice).size, speech.synthesize(text).size
        assert 0 < own < 0.6 * english, (text, voice, own, english)


def _wav_stream(pcm, rate, channels=1, placeholder=True):
    data = np.asarray(pcm, "<i2").tobytes()
    size = 0x7FFFFFFF if placeholder else len(data)
    fmt = struct.pack("<HHIIHH", 1, channels, rate, rate * 2 * channels, 2 * channels, 16)
    return (b"RIFF" + struct.pack("<I", size) + b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt +
            b"LIST" + struct.pack("<I", 3) + b"abc\x00" + b"data" + struct.pack("<I", size) + data)


def test_wav_streams_with_placeholder_sizes_are_read():
    pcm = _pcm(101)
    assert speech.read_wav_stream(_wav_stream(pcm, 22050))[0] == 22050
    np.testing.assert_array_equal(speech.read_wav_stream(_wav_stream(pcm, 22050))[1], pcm)
    stereo = np.stack((pcm, pcm + 2), axis=1).ravel()
    np.testing.assert_array_equal(speech.read_wav_stream(_wav_stream(stereo, 8000, 2))[1],
                                  pcm + 1)
    for bad in (b"", b"RIFX" + bytes(40), _wav_stream(pcm, 22050)[:36]):
        with pytest.raises(ValueError):
            speech.read_wav_stream(bad)


@pytest.mark.parametrize("rate", [22050, 48000, 11025])
def test_resampling_keeps_pitch_loudness_and_duration(rate):
    t = np.arange(rate) / rate  # one second
    pcm = np.round(12000 * np.sin(2 * np.pi * 440 * t)).astype(np.int16)
    out = speech.resample(pcm, rate, 16000)
    assert out.size == 16000
    spectrum = np.abs(np.fft.rfft(out.astype(np.float64)))
    assert abs(int(np.argmax(spectrum)) - 440) <= 1  # 1 Hz bins over one second
    assert abs(np.sqrt(np.mean(out.astype(np.float64) ** 2)) - 12000 / np.sqrt(2)) < 200


def test_espeak_speaks_typed_text():
    pcm = speech.synthesize("Hello there.")
    assert 0.4 < pcm.size / 16000 < 3.0
    assert np.sqrt(np.mean(pcm.astype(np.float64) ** 2)) > 300


# ---- the page's microphone resampler ---------------------------------------------------------

# (context rate, tone Hz, passes): a voice-band tone comes out at 16 kHz with its pitch and
# loudness; one above 8 kHz is filtered out instead of folding back into the voice band.
WORKLET_CASES = [(48000, 440, True), (44100, 1000, True), (16000, 440, True),
                 (48000, 3000, True), (48000, 12000, False), (44100, 10000, False)]


@pytest.mark.parametrize("rate,freq,passes", WORKLET_CASES)
def test_the_page_turns_the_microphone_into_16k_mono(rate, freq, passes):
    node = shutil.which("node") or shutil.which("nodejs")
    if node is None:
        pytest.skip("node is not installed (it runs the page's worklet outside a browser)")
    out = subprocess.run([node, os.path.join(HERE, "worklet_harness.js"),
                          os.path.join(LIVE_DIR, "static", "mic-worklet.js"), str(rate), str(freq),
                          "1"], stdout=subprocess.PIPE, check=True, timeout=60).stdout
    pcm = np.array(json.loads(out), np.float64)
    assert pcm.size % 320 == 0 and 15680 <= pcm.size <= 16000  # whole 20 ms pieces of 1 s
    body = pcm[320:]  # past the filter's start
    rms = np.sqrt(np.mean(body ** 2))
    if passes:
        full = 0.5 * 32767 / np.sqrt(2)
        assert abs(rms - full) < 0.03 * full
        spectrum = np.abs(np.fft.rfft(body * np.hanning(body.size)))
        assert abs(np.argmax(spectrum) * 16000 / body.size - freq) < 2
    else:
        assert rms < 0.1 * 0.5 * 32767 / np.sqrt(2)  # at least 20 dB down
