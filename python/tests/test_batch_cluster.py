"""python3 -m le_core.batch with a scheduler and two workers started as processes of their own
on 127.0.0.1: a worker killed by its process id while it encodes a clip costs only that clip,
which the scheduler gives to the other worker; every clip ends done and no partial file is
left."""

import json
import os
import signal
import subprocess
import sys

import pytest

from batch_util import (CLIPS, RUN_TIMEOUT, batch_command, counted_frames, make_clips,
                        partial_files, rows_by_name, wait_for)

pytest.importorskip("distributed")
pytest.importorskip("tqdm")


def _stop(procs):
    for p in reversed(procs):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


@pytest.fixture
def cluster(demo_kit, tmp_path):
    """(scheduler address, a client, {worker address: its process}) of a scheduler and two
    workers on 127.0.0.1 (without a nanny: a killed worker stays dead)."""
    from distributed import Client

    file = tmp_path / "scheduler.json"
    procs = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host",
                               "127.0.0.1", "--port", "0", "--no-dashboard", "--scheduler-file",
                               str(file)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    try:
        wait_for(lambda: file.exists() and file.stat().st_size > 0, "the scheduler's file")
        address = json.loads(file.read_text())["address"]
        for _ in range(2):
            procs.append(subprocess.Popen(
                [sys.executable, "-m", "distributed.cli.dask_worker", address, "--host",
                 "127.0.0.1", "--nthreads", "1", "--no-nanny", "--no-dashboard"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        with Client(address, timeout=120) as client:
            client.wait_for_workers(2, timeout=RUN_TIMEOUT)
            by_pid = {p.pid: p for p in procs[1:]}
            pids = client.run(os.getpid)
            assert sorted(pids.values()) == sorted(by_pid)
            yield address, client, {a: by_pid[pid] for a, pid in pids.items()}
    finally:
        _stop(procs)


def test_a_killed_worker_costs_only_its_clip(cluster, speech, tmp_path):
    address, client, workers = cluster
    clips = make_clips(speech, tmp_path)
    out = tmp_path / "batch"
    names = list(CLIPS)
    run = subprocess.Popen(batch_command(out, [clips[n] for n in names], "--scheduler", address,
                                         "--threads-per-worker", "1"),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        def encoding():
            """(worker, clip) of a clip whose video that worker is encoding."""
            for worker, keys in client.processing().items():
                for key in keys:
                    name = str(key).rsplit("-", 1)[-1]
                    if os.path.exists(out / (name + ".mp4.video.part")):
                        return worker, name
            return None

        victim, clip = wait_for(encoding, "a clip being encoded")
        workers[victim].send_signal(signal.SIGKILL)
        stdout, stderr = run.communicate(timeout=RUN_TIMEOUT)
    finally:
        _stop([run])
    assert workers[victim].wait(30) == -signal.SIGKILL
    assert run.returncode == 0, stderr
    rows = rows_by_name(json.loads((out / "report.json").read_text()))
    assert [rows[n]["status"] for n in names] == ["done"] * len(names), rows
    assert rows[clip]["worker"] != victim  # rendered again, on the other worker
    for n in names:
        assert rows[n]["frames"] == counted_frames(out / (n + ".mp4"))
    assert partial_files(out) == []
    assert "%d done, 0 failed, 0 skipped" % len(names) in stdout
