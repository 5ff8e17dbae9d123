"""python3 -m le_core.batch on a local cluster of two workers: it renders short clips of the
kit's speech into the same videos as le-render (decoded, equal frame for frame and sample for
sample: the same frames through the same encoder settings), a clip that cannot be read fails
alone with the reader's text, and a second run skips every clip."""

import os
import re
import subprocess

import pytest

from batch_util import (BAD, CLIPS, LOCAL, RUN_TIMEOUT, batch, counted_frames, decoded,
                        le_render, make_clips, partial_files, rows_by_name)
from conftest import kit

pytest.importorskip("distributed")
pytest.importorskip("tqdm")


@pytest.fixture(scope="module")
def clips(demo_kit, speech, tmp_path_factory):
    return make_clips(speech, tmp_path_factory.mktemp("clips"))


@pytest.fixture(scope="module")
def first_run(clips, tmp_path_factory):
    out = tmp_path_factory.mktemp("batch")
    return (out,) + batch(out, list(clips.values()), *LOCAL)


def test_local_cluster_renders_every_clip_and_fails_the_bad_one_alone(first_run, clips):
    out, status, report, stdout, stderr = first_run
    assert status == 1, stderr  # a clip failed
    rows = rows_by_name(report)
    assert [r["name"] for r in report["clips"]] == list(clips)
    bad = rows.pop(BAD)
    assert bad["status"] == "failed"
    assert bad["error"] == ("cannot open audio %s: Invalid data found when processing input" %
                            clips[BAD])
    assert not os.path.exists(out / (BAD + ".mp4"))
    for name, r in rows.items():
        assert r["status"] == "done" and r["error"] == "", r
        assert r["audio_seconds"] == pytest.approx(CLIPS[name][1], abs=1e-3)
        assert r["frames"] == counted_frames(out / (name + ".mp4")) > 25 * CLIPS[name][1]
        assert r["render_seconds"] > 0
    # Each worker opened the bundle once and kept it for its other clips.
    workers = {r["worker"] for r in rows.values()}
    assert sum(r["opened_session"] for r in rows.values()) == len(workers)
    assert partial_files(out) == []
    summary = report["summary"]
    assert (summary["done"], summary["failed"], summary["skipped"]) == (4, 1, 0)
    audio = sum(s for _, s in CLIPS.values())
    assert summary["audio_hours"] == pytest.approx(audio / 3600, rel=1e-3)
    assert summary["real_time_factor"] == pytest.approx(summary["wall_seconds"] / audio, rel=1e-3)
    assert re.search(r"^le_core\.batch: 4 done, 1 failed, 0 skipped of 5 clips; [0-9.]+ h of "
                     r"audio rendered in [0-9.]+ s wall time; real-time factor [0-9.]+",
                     stdout, re.M), stdout
    assert "%s failed: %s" % (BAD, bad["error"]) in stderr


# case -> (the options given to both the batch and le-render, the clips compared)
ENGINES = {
    "utt": ((), ("a", "d")),
    # 0.9 s is 22.5 frames: le-render rounds half away from zero.
    "stream": (("--engine", "stream", "--skip-frames", "3", "--crf", "24", "--max-seconds",
                "0.9"), ("b", "d")),
    "utt with teeth": (("--teeth",), ("c",)),
}


@pytest.mark.parametrize("engine", sorted(ENGINES))
def test_videos_equal_le_render_decoded(engine, first_run, clips, tmp_path):
    options, names = ENGINES[engine]
    if options:
        out = tmp_path / "batch"
        status, report, _, stderr = batch(out, [clips[n] for n in names], *LOCAL, *options)
        assert status == 0, stderr
    else:
        out = first_run[0]
    for name in names:
        ref = tmp_path / (name + ".le-render.mp4")
        run = subprocess.run([le_render(), "--bundle", kit("bundle"), "--motion", kit("a2x"),
                              "--audio", clips[name], "--out", str(ref), "--quiet", *options],
                             capture_output=True, text=True, timeout=RUN_TIMEOUT)
        assert run.returncode == 0, run.stderr
        got = out / (name + ".mp4")
        for stream in ("v", "a"):
            want = decoded(ref, stream)
            assert len(want) > 10
            assert decoded(got, stream) == want, "%s: the %s stream differs" % (name, stream)


def test_second_run_skips_every_clip(first_run, clips):
    out, _, first, _, _ = first_run
    before = {n: os.stat(out / (n + ".mp4")).st_mtime_ns for n in CLIPS}
    status, report, stdout, _ = batch(out, list(clips.values()), *LOCAL)
    assert status == 1
    rows, done = rows_by_name(report), rows_by_name(first)
    assert rows.pop(BAD)["status"] == "failed"
    for name, r in rows.items():
        assert (r["status"], r["frames"], r["audio_seconds"]) == (
            "skipped", done[name]["frames"], done[name]["audio_seconds"]), r
        assert os.stat(out / (name + ".mp4")).st_mtime_ns == before[name]
    assert "0 done, 1 failed, 4 skipped of 5 clips" in stdout
