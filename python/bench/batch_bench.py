#!/usr/bin/env python3
"""Clips per minute and real-time factor of python3 -m le_core.batch with 1 and 2 local
workers, against le-render run on the same clips one after another, in the same run.

    python3 python/bench/batch_bench.py [--clips 20] [--seconds 10] [--kit build/demo]

The clips are cut from the kit's two speech files (each clip `--seconds` long, taken at
successive offsets, wrapping around). Every configuration renders into a fresh directory;
the batch's own wall time includes starting and stopping its local cluster.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))


def read_wav(path):
    with wave.open(path, "rb") as w:
        return np.frombuffer(w.readframes(w.getnframes()), np.int16)


def write_wav(path, pcm):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(pcm.tobytes())


def make_clips(kit, count, seconds, into):
    speech = np.concatenate([read_wav(os.path.join(kit, "speech", n))
                             for n in ("speech.wav", "pauses.wav")])
    n = int(seconds * 16000)
    paths = []
    for i in range(count):
        start = (i * 16000 * 3) % speech.size  # successive 3 s offsets, wrapping around
        pcm = np.take(speech, np.arange(start, start + n), mode="wrap")
        paths.append(os.path.join(into, "clip%02d.wav" % i))
        write_wav(paths[-1], pcm)
    return paths


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--kit", default=os.path.join(ROOT, "build", "demo"))
    ap.add_argument("--le-render", default=os.path.join(ROOT, "build", "cli", "le-render"))
    ap.add_argument("--clips", type=int, default=20)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--workers", default="1,2", help="worker counts to run, comma-separated")
    args = ap.parse_args()
    bundle, motion = os.path.join(args.kit, "bundle"), os.path.join(args.kit, "a2x")
    os.environ.setdefault("W2V_ONNX", os.path.join(motion, "w2v.onnx"))
    cores = os.cpu_count() or 1
    results = []
    with tempfile.TemporaryDirectory(prefix="batch_bench.") as tmp:
        clips = make_clips(args.kit, args.clips, args.seconds, tmp)
        audio = args.clips * args.seconds

        start = time.monotonic()
        for c in clips:
            out = os.path.join(tmp, "le-render", os.path.basename(c)[:-4] + ".mp4")
            os.makedirs(os.path.dirname(out), exist_ok=True)
            subprocess.run([args.le_render, "--bundle", bundle, "--motion", motion, "--audio", c,
                            "--out", out, "--quiet"], check=True, stderr=subprocess.DEVNULL)
        results.append(("le-render, one after another", time.monotonic() - start,
                        os.getloadavg()[0]))

        for workers in [int(w) for w in args.workers.split(",")]:
            out = os.path.join(tmp, "batch%d" % workers)
            start = time.monotonic()
            subprocess.run([sys.executable, "-m", "le_core.batch", "--bundle", bundle, "--motion",
                            motion, "--out", out, "--workers", str(workers), "--quiet", *clips],
                           check=True)
            wall = time.monotonic() - start
            with open(os.path.join(out, "report.json")) as f:
                done = json.load(f)["summary"]["done"]
            assert done == args.clips, "%d of %d clips done" % (done, args.clips)
            results.append(("le_core.batch, %d worker%s (%d rendering thread%s each)" % (
                workers, "s" if workers > 1 else "", max(1, cores // workers),
                "s" if max(1, cores // workers) > 1 else ""), wall, os.getloadavg()[0]))

    print("%d clips of %.0f s (%.0f s of audio), %d cores" % (args.clips, args.seconds, audio,
                                                               cores))
    print("| run | wall s | clips/min | real-time factor | load (1 min) at the end |")
    print("|---|---|---|---|---|")
    for name, wall, load in results:
        print("| %s | %.1f | %.2f | %.2f | %.1f |" % (name, wall, args.clips * 60 / wall,
                                                     wall / audio, load))


if __name__ == "__main__":
    main()
