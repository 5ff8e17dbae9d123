#!/usr/bin/python3
"""Renders a short clip with le-render --engine stream and checks the MP4 it writes.

usage: check_render_stream.py LE_RENDER KIT_DIR WORK_DIR

- one H.264 video stream at the bundle's size and 25 fps, one AAC stream as long as the video;
- one video frame per clip frame after --skip-frames;
- the speech in the audio track starts where the mouth starts to move: video frame r shows
  clip frame r + skip-frames, and the audio is shifted to match;
- option errors and a clip with nothing to render give a one-line message, a non-zero status
  and no output file.
"""
import json
import os
import subprocess
import sys

import numpy as np

SKIP = 5
SILENCE = 1.2  # seconds of silence before the first sentence of pauses.wav


ENV = {k: v for k, v in os.environ.items() if k != "W2V_ONNX"}


def run(cmd, text=True):
    return subprocess.run(cmd, capture_output=True, text=text, env=ENV)


def ffprobe_streams(path):
    out = run(["ffprobe", "-v", "error", "-show_entries",
               "stream=codec_type,codec_name,width,height,r_frame_rate,duration",
               "-of", "json", path])
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)["streams"]


def frames_rgb(path, W, H):
    raw = run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
              text=False).stdout
    return np.frombuffer(raw, np.uint8).reshape(-1, H, W, 3)


def audio_16k(path):
    raw = run(["ffmpeg", "-v", "error", "-i", path, "-vn", "-f", "s16le", "-ac", "1", "-ar",
               "16000", "-"], text=False).stdout
    return np.frombuffer(raw, "<i2").astype(np.float64) / 32768.0


def first_loud_frame(x, hop=640, level=0.02):
    """Index of the first 40 ms frame whose RMS passes `level`."""
    n = len(x) // hop
    rms = np.sqrt((x[:n * hop].reshape(n, hop) ** 2).mean(axis=1))
    return int(np.argmax(rms > level))


def main():
    le_render, kit, work = sys.argv[1:4]
    os.makedirs(work, exist_ok=True)
    info = json.load(open(os.path.join(kit, "kit.json")))
    W, H = info["W"], info["H"]
    bundle, motion = os.path.join(kit, "bundle"), os.path.join(kit, "a2x")

    seconds = 4.0
    clip = os.path.join(work, "clip.flac")
    r = run(["ffmpeg", "-v", "error", "-y", "-i", os.path.join(kit, "speech", "pauses.wav"),
             "-t", str(seconds), clip])
    assert r.returncode == 0, r.stderr
    out = os.path.join(work, "stream.mp4")
    r = run([le_render, "--engine", "stream", "--bundle", bundle, "--motion", motion,
             "--audio", clip, "--out", out, "--skip-frames", str(SKIP), "--gain", "1.2"])
    assert r.returncode == 0, r.stderr
    assert not os.path.exists(out + ".part")

    streams = ffprobe_streams(out)
    video = [s for s in streams if s["codec_type"] == "video"]
    audio = [s for s in streams if s["codec_type"] == "audio"]
    assert len(video) == 1 and len(audio) == 1, streams
    v = video[0]
    assert v["codec_name"] == "h264" and v["width"] == W and v["height"] == H, v
    assert v["r_frame_rate"] == "25/1", v
    assert audio[0]["codec_name"] == "aac", audio

    frames = frames_rgb(out, W, H)
    clip_frames = int(np.ceil(seconds * 25))
    assert len(frames) == clip_frames - SKIP, (len(frames), clip_frames)
    assert abs(float(audio[0]["duration"]) - len(frames) / 25.0) < 0.1, audio[0]

    # The mouth: dark mouth-interior pixels in a box around it.
    cx, cy = int(0.492 * W), int(0.535 * H)
    box = frames[:, cy - H // 18:cy + H // 18, cx - W // 20:cx + W // 20].astype(np.int32)
    dark = ((box.sum(axis=3) // 3) < 70).sum(axis=(1, 2))
    onset = int(SILENCE * 25) - SKIP  # first video frame of the speech
    silence, speech = dark[:onset - 3], dark[onset + 5:]
    print("dark mouth pixels: silence %s..%s, speech %s..%s"
          % (silence.min(), silence.max(), speech.min(), speech.max()))
    assert silence.max() - silence.min() <= max(20, 0.15 * silence.max()), silence
    assert speech.max() > silence.max() + 100, (speech.max(), silence.max())

    # The sound: the speech starts at the same video frame (within two frames).
    pcm = audio_16k(out)
    loud = first_loud_frame(pcm)
    print("speech starts in the audio at video frame %d (expected %d)" % (loud, onset))
    assert abs(loud - onset) <= 2, (loud, onset)

    # Failures: one line, non-zero status, nothing left behind.
    base = ["--bundle", bundle, "--motion", motion, "--audio", clip]
    cases = [
        ("negative --skip-frames", ["--engine", "stream", "--skip-frames", "-1"]),
        ("--gain not finite", ["--engine", "stream", "--gain", "nan"]),
        ("unknown engine", ["--engine", "fast"]),
        ("--model with the stream engine", ["--engine", "stream", "--model", "b8"]),
        ("--gain with the utterance engine", ["--gain", "2"]),
        ("nothing after --skip-frames", ["--engine", "stream", "--skip-frames",
                                         str(clip_frames)]),
        ("missing encoder", ["--engine", "stream", "--motion", os.path.join(work, "nope")]),
    ]
    for i, (name, extra) in enumerate(cases):
        out_path = os.path.join(work, "f%d.mp4" % i)
        r = run([le_render, "--quiet"] + base + extra + ["--out", out_path])
        lines = [l for l in r.stderr.splitlines() if l.startswith("le-render:")]
        assert r.returncode != 0, name
        assert len(lines) == 1, (name, r.stderr)
        assert not os.path.exists(out_path) and not os.path.exists(out_path + ".part"), name
        print("%s: %s" % (name, lines[0]))
    print("le-render --engine stream ok: %d frames" % len(frames))


if __name__ == "__main__":
    main()
