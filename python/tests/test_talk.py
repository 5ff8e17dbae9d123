"""examples/talk.py renders a WAV file to an MP4 that plays: ffprobe decodes every frame of an
H.264 video of the avatar's size and finds the AAC sound."""

import json
import os
import subprocess
import sys

import pytest

import le_core

from conftest import HERE, kit, write_wav

TALK = os.path.join(HERE, "..", "examples", "talk.py")


def test_talk_writes_a_playable_video(ctx, speech, tmp_path):
    clip = speech[8000:8000 + 19200]  # 1.2 s: 30 frames of speech
    wav, mp4 = tmp_path / "speech.wav", tmp_path / "talk.mp4"
    write_wav(wav, clip)
    env = dict(os.environ)
    env.pop("W2V_ONNX", None)  # talk.py finds it in the motion directory
    run = subprocess.run([sys.executable, TALK, kit("bundle"), kit("a2x"), str(wav), str(mp4)],
                         env=env, capture_output=True, text=True, timeout=240)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "wrote %s" % mp4
    probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_streams",
                            "-show_format", "-of", "json", str(mp4)], capture_output=True,
                           text=True, check=True)
    info = json.loads(probe.stdout)
    streams = {s["codec_type"]: s for s in info["streams"]}
    video, audio = streams["video"], streams["audio"]
    assert (video["codec_name"], video["width"], video["height"]) == ("h264", ctx.width,
                                                                      ctx.height)
    # Every speech frame and the six frames of the ease back to rest, all decodable.
    assert int(video["nb_read_frames"]) == le_core.frames_for(clip.size) + 6
    assert video["avg_frame_rate"] == "25/1"
    assert audio["codec_name"] == "aac" and audio["sample_rate"] == "16000"
    assert float(info["format"]["duration"]) == pytest.approx(1.44, abs=0.1)
