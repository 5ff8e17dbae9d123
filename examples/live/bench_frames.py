#!/usr/bin/env python3
"""What the live server spends per frame, beside what the session spends making it.

    python3 examples/live/bench_frames.py [--bundle DIR] [--motion DIR] [--reps 7]

Collects idle and speech frames from an utterance session, then times, per frame, each step of
the server's pump on them: the copy out of the session (pull_frame), the JPEG the page gets
(2 x 2 reduction + encode, the default) and, as the peer, the JPEG of the full frame; then the
whole pump step (pull, encode, pack) at the frame rate against the session's own render time.
Prints medians over the repetitions (milliseconds per frame).
"""

import argparse
import io
import os
import statistics
import sys
import time
import wave

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "python"))
import le_core  # noqa: E402

import protocol  # noqa: E402


def jpeg(frame, scale, quality=80):
    img = Image.frombuffer("RGB", (frame.shape[1], frame.shape[0]), frame, "raw", "RGB", 0, 1)
    if scale > 1:
        img = img.reduce(scale)
    out = io.BytesIO()
    img.save(out, "JPEG", quality=quality)
    return out.getvalue()


def per_frame_ms(rows, items, reps):
    """{name: (median, min, max)} over `reps` repetitions of the mean time of fn(item) over
    items, in ms; the rows take turns within every repetition, so a busy spell of the machine
    falls on all of them."""
    runs = {name: [] for name, _ in rows}
    for _ in range(reps):
        for name, fn in rows:
            t0 = time.perf_counter()
            for it in items:
                fn(it)
            runs[name].append((time.perf_counter() - t0) * 1e3 / len(items))
    return {name: (statistics.median(r), min(r), max(r)) for name, r in runs.items()}


def main():
    demo = os.path.join(ROOT, "build", "demo")
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bundle", default=os.path.join(demo, "bundle"))
    ap.add_argument("--motion", default=os.path.join(demo, "motion"))
    ap.add_argument("--speech", default=os.path.join(demo, "speech", "speech.wav"))
    ap.add_argument("--reps", type=int, default=7)
    args = ap.parse_args()
    le_core.set_log_level(le_core.LOG_WARN)
    with wave.open(args.speech, "rb") as w:
        pcm = np.frombuffer(w.readframes(w.getnframes()), np.int16)

    with le_core.Context(args.bundle) as ctx, \
            ctx.utterance(args.motion, steady_model="-") as utt:
        if not utt.wait_ready(120):
            raise SystemExit("the engine did not load")
        frames = [utt.pull_frame(timeout=5)[0].copy() for _ in range(25)]
        utt.push_audio(pcm[:3 * 16000])
        utt.end_utterance()
        t0 = time.perf_counter()
        while True:
            got = utt.pull_frame(timeout=10)
            if got is None or (got[1].kind == le_core.FrameKind.IDLE and len(frames) > 25):
                break
            if got[1].kind == le_core.FrameKind.SPEECH:
                frames.append(got[0].copy())
        speech_fps = (len(frames) - 25) / (time.perf_counter() - t0)
        stats = utt.stats()
        out = np.empty(ctx.frame_shape, np.uint8)

        def pump_step(frame):  # as the server does, on a frame already in the ring
            np.copyto(out, frame)
            protocol.pack_frame(1, 0, 0, np.zeros(640, np.int16), jpeg(out, 2))

        print("frames: %d (%dx%d), the session made speech frames at %.1f fps, render %.1f ms"
              " per frame (its moving average)" % (len(frames), ctx.width, ctx.height,
                                                   speech_fps, stats.render_ms))
        rows = [("copy out of the session (np.copyto, the same bytes as pull_frame)",
                 lambda f: np.copyto(out, f)),
                ("JPEG, reduced 2x2 to %dx%d (the default)" % (ctx.width // 2, ctx.height // 2),
                 lambda f: jpeg(f, 2)),
                ("JPEG, full %dx%d (peer)" % (ctx.width, ctx.height), lambda f: jpeg(f, 1)),
                ("2x2 reduction alone", lambda f: Image.frombuffer(
                    "RGB", (f.shape[1], f.shape[0]), f, "raw", "RGB", 0, 1).reduce(2)),
                ("pump step: copy, reduced JPEG, frame message", pump_step)]
        timed = per_frame_ms(rows, frames, args.reps)
        results = {}
        for name, _ in rows:
            med, lo, hi = timed[name]
            results[name] = med
            print("%-70s median %6.2f ms  (min %.2f, max %.2f)" % (name, med, lo, hi))
        reduced = results[rows[1][0]]
        full = results[rows[2][0]]
        print("full / reduced JPEG: %.2fx;  pump step: %.1f%% of the 40 ms frame budget" %
              (full / reduced, 100 * results[rows[4][0]] / 40.0))
        sizes = [len(jpeg(f, 2)) for f in frames]
        print("reduced JPEG size: median %.1f KiB (%.0f KiB/s at 25 fps)" %
              (statistics.median(sizes) / 1024, statistics.median(sizes) * 25 / 1024))


if __name__ == "__main__":
    main()
