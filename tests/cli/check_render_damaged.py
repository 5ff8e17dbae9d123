#!/usr/bin/python3
"""le-render on a speech file damaged in the middle, and on one of which nothing decodes.

usage: check_render_damaged.py LE_RENDER KIT_DIR WORK_DIR

The files are made here: the kit's speech as AAC in MP4, then the bytes of its media data
overwritten (the container's index stays whole, so every packet is still read).
- damaged in the middle: the clip is rendered, and one line says how many packets were skipped;
- the same file undamaged: no such line;
- damaged throughout: refused in one line, non-zero status, no output file.
"""
import os
import random
import re
import struct
import subprocess
import sys


def run(cmd):
    return subprocess.run(cmd, capture_output=True, text=True)


def media_data(data):
    """Start and end of the payload of the top-level 'mdat' box."""
    at = 0
    while at + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        if kind == b"mdat":
            return at + 8, at + size
        at += size
    raise AssertionError("no mdat box")


def damaged_copy(src, dst, lo, hi, fill=None):
    """Copies src with the media data's bytes between the fractions lo and hi overwritten by
    random bytes, or by `fill`."""
    data = bytearray(open(src, "rb").read())
    start, end = media_data(data)
    a, b = start + int((end - start) * lo), start + int((end - start) * hi)
    rng = random.Random(7)
    for i in range(a, b):
        data[i] = rng.randrange(256) if fill is None else fill
    open(dst, "wb").write(data)


def main():
    le_render, kit, work = sys.argv[1:4]
    os.makedirs(work, exist_ok=True)
    bundle, motion = os.path.join(kit, "bundle"), os.path.join(kit, "a2x")
    clip = os.path.join(work, "clip.m4a")
    r = run(["ffmpeg", "-v", "error", "-y", "-i", os.path.join(kit, "speech", "pauses.wav"),
             "-t", "4", "-c:a", "aac", clip])
    assert r.returncode == 0, r.stderr
    middle = os.path.join(work, "middle.m4a")
    damaged_copy(clip, middle, 0.4, 0.6)
    throughout = os.path.join(work, "throughout.m4a")
    damaged_copy(clip, throughout, 0.0, 1.0, fill=0xFF)

    def render(audio, name):
        out = os.path.join(work, name + ".mp4")
        r = run([le_render, "--quiet", "--bundle", bundle, "--motion", motion, "--audio", audio,
                 "--out", out, "--max-seconds", "0.4"])
        lines = [l for l in r.stderr.splitlines() if l.startswith("le-render:")]
        return r, lines, out

    r, lines, out = render(middle, "middle")
    assert r.returncode == 0, r.stderr
    assert os.path.exists(out), out
    assert len(lines) == 1, r.stderr
    m = re.fullmatch(r"le-render: the audio .*middle\.m4a is damaged: skipped (\d+) of (\d+) "
                     r"packets \(about ([0-9.]+) s of ([0-9.]+) s\)", lines[0])
    assert m, lines[0]
    skipped, packets, lost, total = int(m[1]), int(m[2]), float(m[3]), float(m[4])
    # A fifth of the data is damaged: some of its packets still decode (into noise), none of
    # the undamaged ones is refused.
    assert 0 < skipped <= packets * 0.2 + 2, (skipped, packets)
    assert 3.9 <= total <= 4.2 and 0 < lost < total * 0.25, (lost, total)
    print("damaged in the middle: " + lines[0])

    r, lines, out = render(clip, "whole")
    assert r.returncode == 0 and os.path.exists(out), r.stderr
    assert lines == [], lines

    r, lines, out = render(throughout, "throughout")
    assert r.returncode != 0, r.stderr
    assert len(lines) == 1, r.stderr
    assert re.fullmatch(r"le-render: cannot decode audio .*throughout\.m4a: nothing decodes "
                        r"\((\d+) of \1 packets damaged\)", lines[0]), lines[0]
    assert not os.path.exists(out) and not os.path.exists(out + ".part")
    print("damaged throughout: " + lines[0])
    print("le-render damaged audio ok")


if __name__ == "__main__":
    main()
