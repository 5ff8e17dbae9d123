"""What the batch renderer's tests share: short clips of the kit's speech and one file that is
not audio, running the batch, and reading what it wrote."""

import glob
import json
import os
import subprocess
import sys
import time

import pytest

from conftest import BUILD_DIR, kit, write_wav

RATE = 16000
# name -> (first sample in the kit's speech, seconds); "d" is given as 44.1 kHz stereo, read
# and resampled by both renderers.
CLIPS = {"a": (8000, 1.0), "b": (40000, 1.2), "c": (72000, 1.0), "d": (104000, 1.2)}
BAD = "bad"
RUN_TIMEOUT = 500  # one batch run, generous for a loaded machine
LOCAL = ("--workers", "2", "--threads-per-worker", "1")


def le_render():
    path = os.path.join(BUILD_DIR, "cli", "le-render")
    if not os.path.exists(path):
        pytest.skip("no le-render at %s" % path)
    return path


def make_clips(speech, d):
    """The audio files of CLIPS and of BAD in directory `d`: {name: path}."""
    paths = {}
    for name, (start, seconds) in CLIPS.items():
        pcm = speech[start:start + int(seconds * RATE)]
        assert pcm.size == int(seconds * RATE), "the kit's speech is too short for %s" % name
        paths[name] = str(d / (name + ".wav"))
        write_wav(paths[name], pcm)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", paths["d"], "-ar", "44100", "-ac", "2",
                    str(d / "d44.wav")], check=True)
    os.replace(d / "d44.wav", paths["d"])
    paths[BAD] = str(d / (BAD + ".wav"))
    with open(paths[BAD], "wb") as f:
        f.write(b"RIFF\x10\x00\x00\x00WAVEnot audio at all")
    return paths


def batch_command(out, files, *options):
    return [sys.executable, "-m", "le_core.batch", "--bundle", kit("bundle"), "--motion",
            kit("a2x"), "--out", str(out), *options, *files]


def batch(out, files, *options):
    """Runs the batch; returns (exit status, report, standard output, standard error)."""
    run = subprocess.run(batch_command(out, files, *options), capture_output=True, text=True,
                         timeout=RUN_TIMEOUT)
    report = out / "report.json"
    assert report.exists(), run.stderr
    return run.returncode, json.loads(report.read_text()), run.stdout, run.stderr


def rows_by_name(report):
    return {r["name"]: r for r in report["clips"]}


def decoded(path, stream):
    """The MD5 of every decoded video frame or audio frame of stream "v" or "a" of `path`."""
    run = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-map", "0:" + stream, "-f",
                          "framemd5", "-"], capture_output=True, text=True, check=True)
    return [ln.split(",")[-1].strip() for ln in run.stdout.splitlines()
            if ln and not ln.startswith("#")]


def counted_frames(path):
    probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                            "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0",
                            str(path)], capture_output=True, text=True, check=True)
    return int(probe.stdout.strip())


def partial_files(out):
    return [p for p in glob.glob(str(out / "*")) if p.endswith(".part")]


def wait_for(condition, what, timeout=RUN_TIMEOUT, step=0.05):
    """condition()'s first true value, polled until `timeout` seconds have passed."""
    end = time.monotonic() + timeout
    while True:
        got = condition()
        if got:
            return got
        assert time.monotonic() < end, "timed out waiting for " + what
        time.sleep(step)
