"""Handles are freed: by close(), by a with block and by the garbage collector, a session and its
context in either order (the session keeps the context alive), and a thousand create/destroy
cycles keep the process's memory flat."""

import gc
import threading
import time
import weakref

import numpy as np
import pytest

import le_core
from le_core import _handle

from conftest import kit, rss_bytes


def _owners():
    gc.collect()
    return sum(isinstance(o, _handle._Owner) for o in gc.get_objects())


def _pulls_frames(utt, n=3):
    """True when the session still hands out `n` frames."""
    return all(utt.pull_frame(timeout=30) is not None for _ in range(n))


# How the context goes while its session runs: closed, collected, or at the end of its block.
def _close(ctx):
    ctx.close()


def _collect(ctx):
    ctx._finalizer()  # what the collector runs, which may find the context first


@pytest.mark.parametrize("end", [_close, _collect], ids=["close", "collected"])
def test_a_session_keeps_its_context_until_the_session_goes(demo_kit, tmp_path, end):
    ctx = le_core.Context(kit("bundle"))
    utt = ctx.utterance(tmp_path, steady_model="-")  # an empty motion directory: idle only
    ctx_owner, utt_owner = ctx._owner, utt._owner
    end(ctx)
    # The context is released for this program at once; the session runs on, and the library
    # keeps the context until the session is destroyed.
    assert ctx.closed and ctx_owner.ptr is None and not utt.closed
    with pytest.raises(le_core.ArgumentError) as e:
        ctx.render_drive_crop(0)
    assert str(e.value) == "Context.render_drive_crop: the context is closed"
    assert _pulls_frames(utt)
    del ctx
    gc.collect()
    assert _pulls_frames(utt)
    utt.close()
    assert utt_owner.ptr is None


def test_closing_a_context_leaves_its_session_running(demo_kit, tmp_path):
    with le_core.Context(kit("bundle")) as ctx:
        utt = ctx.utterance(tmp_path, steady_model="-")
        # The session renders with the context: the context refuses to render meanwhile, and
        # a second session is refused.
        with pytest.raises(le_core.Error) as e:
            ctx.render_drive_crop(0)
        assert "an Utterance is running on this context" in str(e.value)
        with pytest.raises(le_core.Error) as e:
            ctx.utterance(tmp_path)
        assert "another Utterance is running on this context" in str(e.value)
        assert ctx.width > 0  # sizes stay readable
    assert ctx.closed and not utt.closed
    frame, info = utt.pull_frame(timeout=30)
    assert frame.shape == (ctx.height, ctx.width, 3) and info.kind == le_core.FrameKind.IDLE
    utt.close()
    with pytest.raises(le_core.ArgumentError) as e:
        utt.frames_available
    assert str(e.value) == "Utterance.frames_available: the utterance session is closed"
    utt.close()  # closing again does nothing


def test_closing_from_another_thread_ends_a_pull_without_limit(demo_kit, tmp_path):
    """A thread pulls with timeout=None in a loop while another closes the session: close()
    waits for the call in progress, and the puller's next call is refused."""
    with le_core.Context(kit("bundle")) as ctx:
        utt = ctx.utterance(tmp_path, steady_model="-")
        outcome = []

        def pull_forever():
            try:
                while True:
                    got = utt.pull_frame(timeout=None)
                    assert got is not None
            except le_core.ArgumentError as e:
                outcome.append(str(e))

        puller = threading.Thread(target=pull_forever)
        puller.start()
        end = time.monotonic() + 30
        while not utt._owner.calls and time.monotonic() < end:
            time.sleep(0.001)
        assert utt._owner.calls, "the puller never called"
        utt.close()
        assert utt._owner.calls == 0
        puller.join(60)
        assert not puller.is_alive()
        assert outcome == ["Utterance.pull_frame: the utterance session is closed"]


def test_a_closed_session_frees_the_context_for_rendering(ctx, tmp_path):
    with ctx.utterance(tmp_path, steady_model="-") as utt:
        with pytest.raises(le_core.Error) as e:
            utt.wait_ready(60)
        assert str(e.value).startswith("le_motion_create: ")  # no A2X encoder: motion engine
    assert ctx.render_drive_crop(0).shape == (ctx.crop, ctx.crop, 3)


CYCLES = 1000


def _cycle(i):
    """One create/destroy cycle of an A2X or a motion engine (alternately), freed in turn by
    close(), a with block and the collector."""
    engine, directory = (le_core.A2X, kit("a2x")) if i % 2 else (le_core.Motion, kit("motion"))
    way = (i // 2) % 3
    if way == 0:
        engine(directory).close()
    elif way == 1:
        with engine(directory) as h:
            h.nt
    else:
        h = engine(directory)
        h.nt
        del h  # the last reference: the collector's finalizer frees it


def test_a_thousand_cycles_keep_memory_flat(demo_kit):
    for i in range(60):  # the runtime's one-time allocations
        _cycle(i)
    owners, finalizers = _owners(), len(weakref.finalize._registry)
    before = rss_bytes()
    for i in range(CYCLES):
        _cycle(i)
    gc.collect()
    grown = rss_bytes() - before
    assert _owners() == owners
    assert len(weakref.finalize._registry) == finalizers
    # One engine holds its networks' sessions (about 0.5 MiB for A2X, 1.7 MiB for the motion
    # engine on the kit): a leak of one per cycle would grow the process by hundreds of MiB.
    assert grown < 8 << 20, "RSS grew by %.1f MiB over %d cycles" % (grown / 2**20, CYCLES)


def test_session_cycles_free_everything(ctx, tmp_path):
    owners, finalizers = _owners(), len(weakref.finalize._registry)
    for i in range(12):
        utt = ctx.utterance(tmp_path, steady_model="-")
        with pytest.raises(le_core.Error):  # the empty motion directory: no engine loads
            utt.push_audio(np.zeros(320, np.int16))
        if i % 2:
            utt.close()
        del utt
    assert _owners() == owners
    assert len(weakref.finalize._registry) == finalizers
    assert not any(not s.closed for s in ctx._sessions)
