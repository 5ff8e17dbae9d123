"""Batch rendering on a Dask cluster: many clips, each rendered into an MP4 as le-render renders
it, on the workers of a local cluster or of a running scheduler.

    python3 -m le_core.batch --bundle B --motion M --out DIR clip1.wav clip2.wav ...
    python3 -m le_core.batch --bundle B --motion M --out DIR --scheduler tcp://HOST:8786 \\
        --list clips.csv

Each worker process keeps its open sessions between clips (le_core.batch.worker), writes each
MP4 under a temporary name and renames it when complete (le_core.batch.media), and returns a
row of the report for every clip, failed or not (le_core.batch.jobs). A worker that dies
mid-clip costs that clip's time: the scheduler reruns it on another worker.
"""

from .jobs import Clip, RenderOptions, UsageError, clips_from_csv, clips_from_files
from .run import run

__all__ = ["Clip", "RenderOptions", "UsageError", "clips_from_csv", "clips_from_files", "run"]
