"""The command line of python3 -m le_core.batch."""

import argparse
import os
import sys

from . import jobs

USAGE = """python3 -m le_core.batch --bundle B --motion M --out DIR [--teeth]
         [--scheduler tcp://HOST:8786 | --workers N] [--threads-per-worker T]
         [le-render's options] CLIP... | --list clips.csv"""

DESCRIPTION = """\
Renders many clips into DIR/<name>.mp4, each the same video (H.264 and AAC) as le-render gives
for that clip with the same options, and writes DIR/report.json (per clip: status, frames,
seconds of audio, render seconds, worker, error text). A clip whose MP4 exists and whose
inputs (audio, bundle, motion directory, speech encoder, options) have not changed since it
was rendered is skipped. The exit status is 1 when a clip failed, 2 when nothing could start.
"""


def _parser():
    ap = argparse.ArgumentParser(prog="python3 -m le_core.batch", usage=USAGE,
                                 description=DESCRIPTION,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("clips", nargs="*", metavar="CLIP",
                    help="audio files (anything le-render reads); the output is named after "
                    "the file")
    ap.add_argument("--list", metavar="CSV",
                    help="clips from a CSV with a header row: audio,name[,bundle,motion]; "
                    "relative paths are relative to the CSV")
    ap.add_argument("--bundle", default="", help="avatar bundle (directory or container)")
    ap.add_argument("--motion", default="", help="motion directory")
    ap.add_argument("--out", required=True, metavar="DIR", help="output directory")
    cl = ap.add_argument_group("cluster")
    where = cl.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="a running Dask scheduler (tcp://HOST:8786); default: a local "
                       "cluster for this run")
    where.add_argument("--workers", type=int, metavar="N",
                       help="worker processes of the local cluster (default: one per core)")
    cl.add_argument("--threads-per-worker", type=int, metavar="T",
                    help="rendering threads of each worker, le-render's --threads (default: "
                    "the cores shared out among the local workers; with --scheduler the "
                    "library's own count)")
    r = ap.add_argument_group("rendering, as le-render's options of the same names")
    r.add_argument("--engine", choices=("utt", "stream"),
                   help="utt (default): the utterance session; stream: the stream session")
    r.add_argument("--model", help="utt: renderer model key of the bundle (default b1)")
    r.add_argument("--motion-ep", dest="motion_ep",
                   help="utt: execution provider of the motion engine")
    r.add_argument("--silence-timeout", dest="silence_timeout", type=float, metavar="S",
                   help="utt: seconds of silence that end an utterance")
    r.add_argument("--crf", type=int, metavar="N", help="H.264 quality, 0 to 51 (default 20)")
    r.add_argument("--max-seconds", dest="max_seconds", type=float, metavar="S",
                   help="stop after S seconds of video")
    r.add_argument("--skip-frames", dest="skip_frames", type=int, metavar="N",
                   help="stream: leave out the first N frames of each clip")
    r.add_argument("--gain", type=float, metavar="G", help="stream: scale of the speech offsets")
    r.add_argument("--teeth", action="store_true", default=None,
                   help="utt: borrow the teeth from the bundle's tessera members")
    ap.add_argument("--quiet", "-q", action="store_true", help="no progress bar")
    return ap


def _options(a, threads):
    fields = ("engine", "model", "motion_ep", "silence_timeout", "crf", "max_seconds",
              "skip_frames", "gain", "teeth")
    given = {f: getattr(a, f) for f in fields if getattr(a, f) is not None}
    if a.max_seconds is not None and not a.max_seconds > 0:
        raise jobs.UsageError("--max-seconds: must be positive")
    return jobs.RenderOptions(threads=threads, **given).check(given)


def main(argv=None):
    a = _parser().parse_args(argv)
    try:
        if a.workers is not None and a.workers < 1:
            raise jobs.UsageError("--workers: must be at least 1")
        workers = None if a.scheduler else (a.workers or os.cpu_count() or 1)
        from .run import local_threads, run

        threads = a.threads_per_worker
        if threads is None:
            threads = 0 if a.scheduler else local_threads(workers)
        options = _options(a, threads)
        motion, bundle = (os.path.abspath(p) if p else "" for p in (a.motion, a.bundle))
        if a.list and a.clips:
            raise jobs.UsageError("give audio files or --list, not both")
        clips = (jobs.clips_from_csv(a.list, bundle, motion) if a.list else
                 jobs.clips_from_files(a.clips, bundle, motion))
        jobs.check_clips(clips, options)
    except jobs.UsageError as e:
        print("le_core.batch: %s" % e, file=sys.stderr)
        return 2
    rows, summary = run(clips, options, a.out, scheduler=a.scheduler, workers=workers,
                        quiet=a.quiet)
    for r in rows:
        if r["status"] == "failed":
            print("le_core.batch: %s failed: %s" % (r["name"], r["error"]), file=sys.stderr)
    print(jobs.summary_line(summary), flush=True)
    return 1 if summary["failed"] else 0
