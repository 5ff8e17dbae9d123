"""examples/talk.py renders a WAV file to an MP4 that plays: ffprobe decodes every frame of an
H.264 video of the avatar's size and finds the AAC sound. The teeth stage is on where the bundle
carries the tessera members, off with --no-teeth or without them, and --teeth on a bundle
without them ends with the library's text."""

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
    teeth, wrote = run.stdout.strip().splitlines()
    assert wrote == "wrote %s" % mp4
    assert teeth.startswith("teeth borrowed in ") and int(teeth.split()[3]) > 0, teeth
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


def _bundle_without_teeth(tmp_path):
    """The kit's bundle without its tessera members."""
    bundle = tmp_path / "bundle"
    bundle.mkdir()
    for name in os.listdir(kit("bundle")):
        if not name.startswith("tessera_"):
            os.symlink(kit("bundle", name), bundle / name)
    return str(bundle)


# (case, bundle(tmp_path), options, exit code, the lines printed: stdout, or stderr's prefix)
TEETH_CASES = [
    ("--no-teeth on a bundle with the members", lambda t: kit("bundle"), ["--no-teeth"], 0,
     ["wrote {mp4}"]),
    ("a bundle without the members", _bundle_without_teeth, [], 0, ["wrote {mp4}"]),
    ("--teeth on a bundle without the members", _bundle_without_teeth, ["--teeth"], 1,
     ["talk.py: le_utt_create_with: "]),
]


@pytest.mark.parametrize("case, bundle, options, code, lines", TEETH_CASES,
                         ids=[c[0] for c in TEETH_CASES])
def test_talk_teeth_follow_the_bundle_and_the_options(speech, tmp_path, case, bundle, options,
                                                      code, lines):
    wav, mp4 = tmp_path / "speech.wav", tmp_path / "talk.mp4"
    write_wav(wav, speech[8000:8000 + 6400])
    run = subprocess.run([sys.executable, TALK, bundle(tmp_path), kit("motion"), str(wav),
                          str(mp4), *options], capture_output=True, text=True, timeout=240)
    assert run.returncode == code, run.stderr
    want = [line.format(mp4=mp4) for line in lines]
    if code == 0:
        assert run.stdout.splitlines() == want
        assert mp4.stat().st_size > 0
    else:
        err = run.stderr.strip().splitlines()
        assert len(err) == 1 and err[0].startswith(want[0]) and "Traceback" not in run.stderr, \
            run.stderr
        assert not mp4.exists()
