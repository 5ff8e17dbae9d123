#!/usr/bin/python3
"""Renders a short clip with le-render and checks the MP4 it writes.

usage: check_render.py LE_RENDER KIT_DIR WORK_DIR

- one H.264 video stream at the bundle's size and 25 fps, one AAC stream;
- the video lasts as long as the audio plus the ramp (within two frames);
- the mouth moves during speech and stays still in the silence before it;
- each failure a user meets gives a one-line message, a non-zero status and no output file.
"""
import json
import os
import subprocess
import sys

import numpy as np

RAMP = 6


def run(cmd, text=True):
    return subprocess.run(cmd, capture_output=True, text=text)


def ffprobe_streams(path):
    out = run(["ffprobe", "-v", "error", "-show_entries",
               "stream=codec_type,codec_name,width,height,r_frame_rate,nb_frames,duration",
               "-of", "json", path])
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)["streams"]


def frames_rgb(path, W, H):
    raw = run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
              text=False).stdout
    return np.frombuffer(raw, np.uint8).reshape(-1, H, W, 3)


def main():
    le_render, kit, work = sys.argv[1:4]
    os.makedirs(work, exist_ok=True)
    info = json.load(open(os.path.join(kit, "kit.json")))
    W, H = info["W"], info["H"]
    bundle, motion = os.path.join(kit, "bundle"), os.path.join(kit, "a2x")

    # 1.2 s of silence then speech, as FLAC: any format FFmpeg reads is accepted.
    clip = os.path.join(work, "clip.flac")
    seconds = 4.0
    r = run(["ffmpeg", "-v", "error", "-y", "-i", os.path.join(kit, "speech", "pauses.wav"),
             "-t", str(seconds), clip])
    assert r.returncode == 0, r.stderr
    out = os.path.join(work, "talk.mp4")
    r = run([le_render, "--bundle", bundle, "--motion", motion, "--audio", clip, "--out", out])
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
    speech_frames = int(np.ceil(seconds * 25))
    assert abs(len(frames) - (speech_frames + RAMP)) <= 2, (len(frames), speech_frames)

    # Dark mouth-interior pixels in a box around the mouth.
    cx, cy = int(0.492 * W), int(0.535 * H)
    box = frames[:, cy - H // 18:cy + H // 18, cx - W // 20:cx + W // 20].astype(np.int32)
    dark = ((box.sum(axis=3) // 3) < 70).sum(axis=(1, 2))
    silence = dark[2:27]          # inside the 1.2 s of silence
    speech = dark[35:speech_frames]
    print("dark mouth pixels: silence %s..%s, speech %s..%s"
          % (silence.min(), silence.max(), speech.min(), speech.max()))
    assert silence.max() - silence.min() <= max(20, 0.15 * silence.max()), silence
    assert speech.max() > silence.max() + 100, (speech.max(), silence.max())
    assert speech.std() > 4 * max(silence.std(), 1.0), (speech.std(), silence.std())

    # Failures: one line, non-zero status, nothing left behind.
    cases = [
        ("missing bundle", ["--bundle", os.path.join(work, "nope"), "--motion", motion,
                            "--audio", clip, "--out", os.path.join(work, "f1.mp4")]),
        ("missing motion dir", ["--bundle", bundle, "--motion", os.path.join(work, "nope"),
                                "--audio", clip, "--out", os.path.join(work, "f2.mp4")]),
        ("unreadable audio", ["--bundle", bundle, "--motion", motion,
                              "--audio", os.path.join(work, "nope.wav"),
                              "--out", os.path.join(work, "f3.mp4")]),
        ("unwritable output", ["--bundle", bundle, "--motion", motion, "--audio", clip,
                               "--out", os.path.join(work, "no", "such", "dir", "f4.mp4")]),
    ]
    for name, args in cases:
        r = run([le_render, "--quiet"] + args)
        out_path = args[args.index("--out") + 1]
        lines = [l for l in r.stderr.splitlines() if l.startswith("le-render:")]
        assert r.returncode != 0, name
        assert len(lines) == 1, (name, r.stderr)
        assert not os.path.exists(out_path) and not os.path.exists(out_path + ".part"), name
        print("%s: %s" % (name, lines[0]))
    print("le-render ok: %d frames" % len(frames))


if __name__ == "__main__":
    main()
