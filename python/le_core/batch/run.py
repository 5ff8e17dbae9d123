"""The batch on a Dask cluster: one task per clip, a progress bar, the report and the summary.

Without a scheduler address a local cluster is started (worker processes, one clip at a time
each) and shut down at the end. With one, the clips go to that scheduler's workers, which must
import this package and reach the bundles, the audio and the output directory by the same
paths.
"""

import logging
import os
import time
import uuid
import warnings

from . import jobs
from .media import part_paths
from .worker import render_clip


def local_threads(workers, cores=None):
    """Rendering threads per worker of a local cluster: the cores shared out."""
    return max(1, (cores or os.cpu_count() or 1) // max(1, workers))


class _Progress:
    """A tqdm bar on standard error (none when quiet or not a terminal), counting each status."""

    def __init__(self, total, quiet):
        self.counts = dict.fromkeys(jobs.STATUSES, 0)
        self.bar = None
        if not quiet:
            from tqdm import tqdm

            self.bar = tqdm(total=total, unit="clip", desc="le_core.batch", disable=None,
                            dynamic_ncols=True)

    def add(self, row):
        self.counts[row["status"]] += 1
        if self.bar is not None:
            self.bar.set_postfix(self.counts, refresh=False)
            self.bar.update(1)

    def close(self):
        if self.bar is not None:
            self.bar.close()


def _lost_row(clip, error):
    """The row of a clip whose task ended without a row (the scheduler gave up on it)."""
    text = str(error) or type(error).__name__
    return jobs.row(clip, "failed", error="%s: %s" % (type(error).__name__, text))


def _client(scheduler, workers):
    from distributed import Client, LocalCluster

    if scheduler:
        return Client(scheduler), None
    with warnings.catch_warnings():
        # Without a dashboard the scheduler still serves its HTTP routes, on another port when
        # the usual one is taken: nothing for this run to warn about.
        warnings.filterwarnings("ignore", message="Port .* is already in use",
                                category=UserWarning)
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                               dashboard_address=None, silence_logs=logging.ERROR)
    return Client(cluster), cluster


def run(clips, options, out_dir, scheduler=None, workers=None, quiet=False):
    """Renders every clip of `clips` on the cluster; returns (rows in the clips' order,
    summary). DIR/report.json is written at the end."""
    start = time.monotonic()
    os.makedirs(out_dir, exist_ok=True)
    out_dir = os.path.abspath(out_dir)
    client, cluster = _client(scheduler, workers)
    progress = _Progress(len(clips), quiet)
    rows = {}
    try:
        from distributed import as_completed

        run_id = uuid.uuid4().hex[:8]
        futures = {client.submit(render_clip, c, options, out_dir, pure=False,
                                 key="le-batch-%s-%d-%s" % (run_id, i, c.name)): c
                   for i, c in enumerate(clips)}
        for fut in as_completed(futures):
            clip = futures[fut]
            try:
                row = fut.result()
            except Exception as e:  # the scheduler gave up on the clip (e.g. KilledWorker)
                row = _lost_row(clip, e)
            rows[clip.name] = row
            progress.add(row)
            fut.release()
    finally:
        progress.close()
        client.close()
        if cluster is not None:
            cluster.close()
        # What a worker that died mid-clip left behind.
        for c in clips:
            for p in part_paths(c.out(out_dir)):
                if os.path.exists(p):
                    os.unlink(p)
    ordered = [rows[c.name] for c in clips]
    summary = jobs.summarize(ordered, time.monotonic() - start)
    jobs.write_report(out_dir, ordered, summary, options)
    return ordered, summary
