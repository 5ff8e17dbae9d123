#!/usr/bin/env python3
"""Where a session's CPU goes, per stage: runs the utterance soak host (motion engine, start
buffer 4, the warp-node path, the MP4 driver video unless LE_DRIVER_PREFER_MP4 says otherwise)
on the 720p crop-256 kit and the 1080p crop-512 kit, without the teeth stage and with it (the
paste on its own thread; on the 1080p kit also inline), on the best vector target and capped
to AVX2, and prints one Markdown table: the process's CPU as a share of one core, the empty
ticks during speech, and each stage thread's CPU milliseconds per pulled frame.

  /usr/bin/python3 bench/cpu_budget.py [--build build] [--seconds 40] [--targets best,avx2]

The threads are the library's, named by stage (their worker pools carry the same name):
le-driver decodes the driver frames, le-utt-engine runs the audio-to-motion engine,
le-utt-render renders (the director, on the calling thread of the inference runtime) and
composes, le-utt-teeth runs the teeth pass, le-utt-paste pastes the crop into the frame;
soak-create holds the inference runtime's own worker threads (started when the context is
created), soak-pull and soak-push are the host. Needs the 1080p kit (cmake --build build
--target demo_kit_hd512)."""

import argparse
import os
import re
import subprocess
import sys

STAGES = ["le-driver", "le-utt-engine", "le-utt-render", "soak-create", "le-utt-teeth",
          "le-utt-paste", "le-utt-warm", "soak-pull", "soak-push"]


def run(build, kit, teeth, target, seconds):
    env = dict(os.environ, LE_WARP_NODE="1")
    env.setdefault("LE_DRIVER_PREFER_MP4", "1")
    env.pop("LE_SIMD_TARGET", None)
    if target != "best":
        env["LE_SIMD_TARGET"] = target
    cmd = [os.path.join(build, "tests/session/utt_soak_host"), "--kit", os.path.join(build, kit),
           "--engines", "motion", "--teeth", teeth, "--start-buffer", "4", "--threads", "2",
           "--seconds", str(seconds)]
    out = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit("%s failed:\n%s%s" % (" ".join(cmd), out.stdout, out.stderr))
    cpu = re.search(r"^cpu: (\d+)% of one core; per pulled frame, by thread:(.*)$", out.stdout,
                    re.M)
    empty = re.search(r"^empty ticks during speech: \d+ of \d+ \(([\d.]+)%\)", out.stdout, re.M)
    threads = {m.group(1): float(m.group(2))
               for m in re.finditer(r" (\S+) ([\d.]+) ms", cpu.group(2))}
    return int(cpu.group(1)), float(empty.group(1)), threads


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--seconds", type=int, default=40)
    ap.add_argument("--targets", default="best,avx2")
    args = ap.parse_args()
    with open("/proc/loadavg") as f:
        load_before = f.read().split()[0]
    print("| kit | teeth | target | CPU (one core) | empty speech ticks | "
          + " | ".join(STAGES) + " |")
    print("|---" * (5 + len(STAGES)) + "|")
    for kit, modes in (("demo", ("none", "pipelined")),
                       ("demo_hd512", ("none", "inline", "pipelined"))):
        for teeth in modes:
            for target in args.targets.split(","):
                cpu, empty, threads = run(args.build, kit, teeth, target, args.seconds)
                cells = ["%.2f" % threads[s] if s in threads else "" for s in STAGES]
                print("| %s | %s | %s | %d%% | %.2f%% | %s |" % (
                    kit, teeth, target, cpu, empty, " | ".join(cells)), flush=True)
    with open("/proc/loadavg") as f:
        print("\nms of CPU per pulled frame; %d s per row; load average %s before, %s after"
              % (args.seconds, load_before, f.read().split()[0]))


if __name__ == "__main__":
    main()
