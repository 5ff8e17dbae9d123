#!/usr/bin/env python3
"""What the package adds to a call: each package method beside the bare ctypes call of the same
C function on the same handle and buffers, measured in the same run (median of repetitions).

    PYTHONPATH=python python3 python/bench/binding_bench.py [KIT_DIR] [--reps 7]
"""
import argparse
import os
import statistics
import sys
import time

import numpy as np

import le_core
from le_core import _arrays
from le_core._lib import lib


def per_call_us(fns, calls, reps):
    """Median microseconds per call of each function; the functions take turns in every
    repetition, so a busy machine slows them alike."""
    times = [[] for _ in fns]
    for _ in range(reps):
        for fn, out in zip(fns, times):
            t0 = time.perf_counter()
            for _ in range(calls):
                fn()
            out.append((time.perf_counter() - t0) / calls * 1e6)
    return [statistics.median(t) for t in times]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("kit", nargs="?", default=os.path.join(here, "..", "..", "build", "demo"))
    ap.add_argument("--reps", type=int, default=7)
    args = ap.parse_args()
    le_core.set_log_level(le_core.LOG_WARN)
    L = lib()
    rows = []
    with le_core.Context(os.path.join(args.kit, "bundle")) as ctx:
        h = ctx._owner.ptr
        kp = np.fromfile(os.path.join(args.kit, "bundle", "xs_target.bin"),
                         np.float32).reshape(-1, 63)
        frame = np.empty(ctx.frame_shape, np.uint8)
        planes = ctx.render_kp_crop(3, kp[3], kp[3], planes=True)
        crop_out = np.empty_like(planes)

        def raw_paste():
            L.le_paste_crop(h, 3, planes.ctypes.data, frame.ctypes.data, frame.nbytes)

        def raw_render():
            p = L.le_render_kp_crop(h, 3, kp[3].ctypes.data, kp[3].ctypes.data)
            np.copyto(crop_out, _arrays.view(p, planes.shape, np.float32))

        def raw_target():
            np.copyto(frame, _arrays.view(L.le_target_frame(h, 3), ctx.frame_shape, np.uint8))

        cases = [
            ("nt (a size getter)", lambda: ctx._call("nt", L.le_nt), lambda: L.le_nt(h), 20000),
            ("target_frame (one frame copied)", lambda: ctx.target_frame(3, out=frame), raw_target,
             300),
            ("paste_crop", lambda: ctx.paste_crop(3, planes, out=frame), raw_paste, 100),
            ("render_kp_crop (planes)", lambda: ctx.render_kp_crop(3, kp[3], kp[3], planes=True,
                                                                   out=crop_out), raw_render, 30),
        ]
        for name, ours, peer, calls in cases:
            ours(), peer()
            a, b = per_call_us((ours, peer), calls, args.reps)
            rows.append((name, a, b))
    print("%-34s %12s %12s %8s" % ("call", "package us", "ctypes us", "ratio"))
    for name, a, b in rows:
        print("%-34s %12.2f %12.2f %8.3f" % (name, a, b, a / b))
    return 0


if __name__ == "__main__":
    sys.exit(main())
