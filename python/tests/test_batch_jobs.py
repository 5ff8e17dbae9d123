"""The batch renderer's pieces that need no cluster: the clip list from files and from a CSV,
le-render's refusals of options, the fingerprint that decides a skip, the sound track's
placement and the worker's cache of open sessions."""

import os

import numpy as np
import pytest

pytest.importorskip("distributed")

from le_core.batch import jobs  # noqa: E402
from le_core.batch.jobs import Clip, RenderOptions, UsageError  # noqa: E402
from le_core.batch.media import sound_track  # noqa: E402
from le_core.batch.worker import SessionCache, _frames_of  # noqa: E402


def test_clips_from_files_are_named_after_the_file(tmp_path):
    clips = jobs.clips_from_files(["x/one.wav", "two.mp3"], "/b", "/m")
    assert clips == [Clip("one", os.path.abspath("x/one.wav"), "/b", "/m"),
                     Clip("two", os.path.abspath("two.mp3"), "/b", "/m")]


def test_clips_from_csv_with_rows_of_their_own(tmp_path):
    (tmp_path / "list.csv").write_text("audio,name,bundle,motion\n"
                                       "a.wav,first,,\n"
                                       "/abs/b.wav, second ,other_bundle,/m2\n")
    clips = jobs.clips_from_csv(str(tmp_path / "list.csv"), "/b", "/m")
    assert clips == [Clip("first", str(tmp_path / "a.wav"), "/b", "/m"),
                     Clip("second", "/abs/b.wav", str(tmp_path / "other_bundle"), "/m2")]


@pytest.mark.parametrize("text, refusal", [
    ("audio,title\nx.wav,a\n", "no column name"),
    ("file,name\nx.wav,a\n", "no column audio"),
    ("audio,name\n,a\n", "line 2: no audio"),
    ("audio,name\nx.wav,\n", "line 2: '' is not a usable output name"),
    ("audio,name\nx.wav,sub/a\n", "line 2: 'sub/a' is not a usable output name"),
    ("audio,name\nx.wav,.hidden\n", "line 2: '.hidden' is not a usable output name"),
])
def test_clip_list_refusals(tmp_path, text, refusal):
    (tmp_path / "list.csv").write_text(text)
    with pytest.raises(UsageError, match=refusal):
        jobs.clips_from_csv(str(tmp_path / "list.csv"), "/b", "/m")


@pytest.mark.parametrize("clips, options, env, refusal", [
    ([], RenderOptions(), {}, "no clips"),
    ([Clip("a", "/x/a.wav", "/b", "/m"), Clip("a", "/y/a.wav", "/b", "/m")], RenderOptions(), {},
     "two clips are named 'a'"),
    ([Clip("a", "/a.wav", "", "/m")], RenderOptions(), {}, "clip 'a' has no bundle"),
    ([Clip("a", "/a.wav", "/b", "")], RenderOptions(), {"W2V_ONNX": "/w.onnx"},
     "clip 'a' has no motion directory"),
    ([Clip("a", "/a.wav", "/b", "")], RenderOptions(engine="stream"), {},
     r"clip 'a' has no motion directory: --motion or a motion column \(or \$W2V_ONNX\)"),
])
def test_clip_set_refusals(monkeypatch, clips, options, env, refusal):
    monkeypatch.delenv("W2V_ONNX", raising=False)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    with pytest.raises(UsageError, match=refusal):
        jobs.check_clips(clips, options)


def test_stream_clip_takes_its_encoder_from_the_environment(monkeypatch):
    monkeypatch.setenv("W2V_ONNX", "/w.onnx")
    clips = [Clip("a", "/a.wav", "/b", "")]
    assert jobs.check_clips(clips, RenderOptions(engine="stream")) == clips


@pytest.mark.parametrize("fields, given, refusal", [
    ({"engine": "stream", "model": "b8"}, ("model",), "--model is not used by --engine stream"),
    ({"engine": "stream", "teeth": True}, ("teeth",), "--teeth is not used by --engine stream"),
    ({"engine": "stream", "silence_timeout": 1.0}, ("silence_timeout",),
     "--silence-timeout is not used by --engine stream"),
    ({"engine": "stream", "motion_ep": "cpu"}, ("motion_ep",),
     "--motion-ep is not used by --engine stream"),
    ({"skip_frames": 2}, ("skip_frames",), "--skip-frames is not used by --engine utt"),
    ({"gain": 2.0}, ("gain",), "--gain is not used by --engine utt"),
    ({"crf": 52}, ("crf",), "--crf: must be 0 to 51"),
    ({"crf": -1}, ("crf",), "--crf: must be 0 to 51"),
    ({"engine": "stream", "skip_frames": -1}, ("skip_frames",), "--skip-frames: must be"),
    ({"engine": "stream", "gain": float("nan")}, ("gain",), "--gain: must be finite"),
    ({"engine": "other"}, ("engine",), "--engine: utt or stream"),
])
def test_option_refusals_as_le_render(fields, given, refusal):
    with pytest.raises(UsageError, match=refusal):
        RenderOptions(**fields).check(given)


def test_command_line_refusals_leave_nothing(tmp_path, capsys):
    from le_core.batch.cli import main

    for argv, refusal in [
        (["--workers", "0", "a.wav"], "--workers: must be at least 1"),
        (["--max-seconds", "0", "a.wav"], "--max-seconds: must be positive"),
        (["--list", str(tmp_path / "l.csv"), "a.wav"], "give audio files or --list, not both"),
        (["--list", str(tmp_path / "none.csv")], "cannot read"),
        (["--engine", "stream", "--teeth", "a.wav"], "--teeth is not used by --engine stream"),
    ]:
        (tmp_path / "l.csv").write_text("audio,name\na.wav,a\n")
        out = tmp_path / "out"
        assert main(["--bundle", "/b", "--motion", "/m", "--out", str(out), *argv]) == 2
        assert refusal in capsys.readouterr().err
        assert not out.exists()


# ---- fingerprint --------------------------------------------------------------------------


@pytest.fixture
def inputs(tmp_path):
    for d in ("bundle", "motion"):
        (tmp_path / d).mkdir()
        (tmp_path / d / "model.onnx").write_bytes(b"weights")
    (tmp_path / "a.wav").write_bytes(b"speech")
    return Clip("a", str(tmp_path / "a.wav"), str(tmp_path / "bundle"), str(tmp_path / "motion"))


def _touch_later(path):
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000_000))


# change -> whether the output must be rendered again
CHANGES = {
    "nothing": (lambda c: None, False),
    "the audio's bytes": (lambda c: open(c.audio, "wb").write(b"speeck"), True),
    "the audio's time only": (lambda c: _touch_later(c.audio), False),
    "a bundle member's time": (lambda c: _touch_later(os.path.join(c.bundle, "model.onnx")),
                               True),
    "a bundle member added": (lambda c: open(os.path.join(c.bundle, "new"), "wb").close(), True),
    "a motion member removed": (lambda c: os.unlink(os.path.join(c.motion, "model.onnx")), True),
}


@pytest.mark.parametrize("change", sorted(CHANGES))
def test_fingerprint_follows_the_inputs(inputs, change):
    before = jobs.fingerprint(inputs, RenderOptions(), None, "0.1.0")
    alter, renders = CHANGES[change]
    alter(inputs)
    assert (jobs.fingerprint(inputs, RenderOptions(), None, "0.1.0") != before) == renders


def test_fingerprint_follows_the_options_but_not_the_threads(inputs):
    base = jobs.fingerprint(inputs, RenderOptions(), None, "0.1.0")
    assert jobs.fingerprint(inputs, RenderOptions(threads=3), None, "0.1.0") == base
    for changed in (RenderOptions(crf=21), RenderOptions(teeth=True), RenderOptions(model="b8"),
                    RenderOptions(engine="stream", gain=0.5)):
        assert jobs.fingerprint(inputs, changed, None, "0.1.0") != base, changed
    assert jobs.fingerprint(inputs, RenderOptions(), None, "0.2.0") != base
    assert jobs.fingerprint(inputs, RenderOptions(), inputs.audio, "0.1.0") != base


# ---- the sound track ----------------------------------------------------------------------


@pytest.mark.parametrize("offset, total, want", [
    (0, 5, [1, 2, 3, 4, 0]),  # the video outlasts the speech: silence after it
    (0, 2, [1, 2]),  # the video is shorter: the speech is cut
    (2, 5, [0, 0, 1, 2, 3]),
    (-3, 3, [4, 0, 0]),  # the video starts 3 samples into the speech
    (-9, 2, [0, 0]),
])
def test_sound_track_places_the_speech(offset, total, want):
    got = sound_track(np.array([1, 2, 3, 4], np.int16), offset, total)
    assert got.dtype == np.int16 and got.tolist() == want


@pytest.mark.parametrize("seconds, frames", [(0.02, 1), (0.06, 2), (0.1, 3), (0.9, 23), (1.0, 25)])
def test_max_seconds_round_half_away_from_zero(seconds, frames):
    assert _frames_of(seconds) == frames


# ---- the worker's sessions ----------------------------------------------------------------


class FakeSession:
    def __init__(self, key, log):
        self.key, self.log, self.closed = key, log, False
        log.append(("open", key))

    def close(self):
        self.closed = True
        self.log.append(("close", self.key))


def test_session_cache_opens_once_per_key_and_closes_the_least_recent():
    log = []
    cache = SessionCache(capacity=2)

    def use(key):
        with cache.borrow(key, lambda: FakeSession(key, log)) as (s, opened):
            assert s.key == key and not s.closed
            return s, opened

    first, opened = use("x")
    assert opened and use("x") == (first, False)
    use("y")
    use("x")  # x is now the more recent of the two
    use("z")  # evicts y
    assert log == [("open", "x"), ("open", "y"), ("open", "z"), ("close", "y")]
    # Two clips at once on one key: a second session, both kept for later.
    with cache.borrow("x", lambda: FakeSession("x", log)) as (a, _):
        with cache.borrow("x", lambda: FakeSession("x2", log)) as (b, opened):
            assert opened and b is not a
    cache.close()
    assert sorted(k for what, k in log if what == "close") == ["x", "x2", "y", "z"]


def test_session_cache_closes_a_session_its_clip_failed_in():
    log = []
    cache = SessionCache()
    with pytest.raises(RuntimeError):
        with cache.borrow("x", lambda: FakeSession("x", log)) as (s, _):
            raise RuntimeError("the clip failed")
    assert s.closed
    with cache.borrow("x", lambda: FakeSession("x", log)) as (again, opened):
        assert opened and again is not s
