#!/usr/bin/python3
"""A contact strip of the frames around an utterance start with idle frames while listening.

usage: listen_strip.py KIT_DIR OUT_PNG [--before N] [--after N]

Drives an A2X utterance session of the demo kit (le_utt_config.idle_while_listening = 1)
through the Python package the way a real-time host does: one pull per 40 ms tick, speech
pushed in real time from tick 10. The strip shows the last N frames delivered before the first
speech frame (the walk around the driver frame the speech starts from) and the first N speech
frames, each labelled with its kind, driver frame and the milliseconds since the first push.
Needs Pillow and NumPy.
"""
import argparse
import os
import sys
import time
import wave

import numpy as np
from PIL import Image, ImageDraw

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
import le_core  # noqa: E402

TICK = 0.04
TILE_W = 320


def read_wav(path):
    with wave.open(path, "rb") as w:
        return np.frombuffer(w.readframes(w.getnframes()), np.int16)


def run(kit, before, after):
    """(frames, labels): the strip's frames in order and a label for each."""
    pcm = read_wav(os.path.join(kit, "speech", "speech.wav"))[:16000 * 2]
    a2x = os.path.join(kit, "a2x")
    shown, first_speech = [], None
    with le_core.Context(os.path.join(kit, "bundle")) as ctx, \
            ctx.utterance(a2x, steady_model="-", speech_encoder=os.path.join(a2x, "w2v.onnx"),
                          idle_while_listening=True) as utt:
        if not utt.wait_ready(120):
            raise SystemExit("listen_strip: the A2X engine did not load")
        t0, pushed, t_push = time.monotonic(), 0, None
        for tick in range(2000):
            if tick >= 10 and pushed < pcm.size:
                t_push = t_push or time.monotonic()
                utt.push_audio(pcm[pushed:pushed + 640])
                pushed += 640
                if pushed >= pcm.size:
                    utt.end_utterance()
            got = utt.pull_frame(timeout=max(t0 + (tick + 1) * TICK - time.monotonic(), 0))
            if got is not None:
                frame, info = got
                ms = (time.monotonic() - t_push) * 1000 if t_push else None
                shown.append((frame.copy(), info, ms))
                if info.kind == le_core.FrameKind.SPEECH and first_speech is None:
                    first_speech = len(shown) - 1
                if first_speech is not None and len(shown) >= first_speech + after:
                    break
            time.sleep(max(t0 + (tick + 1) * TICK - time.monotonic(), 0))
    if first_speech is None:
        raise SystemExit("listen_strip: no speech frame")
    picked = shown[max(first_speech - before, 0):first_speech + after]
    labels = ["%s  driver %d  %s" % (info.kind.name.lower(), info.src_idx,
                                     "%+.0f ms" % ms if ms is not None else "")
              for _, info, ms in picked]
    return [f for f, _, _ in picked], labels


def strip(frames, labels, out):
    h, w = frames[0].shape[:2]
    tile_h = TILE_W * h // w
    cols = (len(frames) + 1) // 2
    sheet = Image.new("RGB", (cols * TILE_W, 2 * (tile_h + 18)), "white")
    draw = ImageDraw.Draw(sheet)
    for i, (frame, label) in enumerate(zip(frames, labels)):
        x, y = (i % cols) * TILE_W, (i // cols) * (tile_h + 18)
        sheet.paste(Image.fromarray(frame).resize((TILE_W, tile_h), Image.LANCZOS), (x, y))
        draw.text((x + 4, y + tile_h + 3), label, fill="black")
    sheet.save(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("kit")
    ap.add_argument("out")
    ap.add_argument("--before", type=int, default=5)
    ap.add_argument("--after", type=int, default=5)
    args = ap.parse_args()
    frames, labels = run(args.kit, args.before, args.after)
    strip(frames, labels, args.out)
    print("wrote %s (%s)" % (args.out, "; ".join(labels)))


if __name__ == "__main__":
    main()
