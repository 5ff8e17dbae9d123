"""The stream session through the package (skipped on a library without it): frames in order,
the skip and the renderer's own path agree, and a callback that raises ends run() with that
exception, no further callback and nothing kept alive."""

import gc
import os
import weakref

import numpy as np
import pytest

import le_core

from conftest import kit, rss_bytes

FRAMES = 10


@pytest.fixture(scope="module")
def bundle(demo_kit, tmp_path_factory):
    """The kit's bundle with the renderer model the stream session opens ("render")."""
    d = tmp_path_factory.mktemp("stream_bundle")
    for name in os.listdir(kit("bundle")):
        os.symlink(kit("bundle", name), d / name)
    if not (d / "model_render.onnx").exists():
        os.symlink(kit("bundle", "model_b1.onnx"), d / "model_render.onnx")
    return d


@pytest.fixture(scope="module")
def stream(bundle):
    with le_core.Stream(bundle, kit("a2x", "w2v.onnx")) as s:
        yield s


@pytest.fixture(scope="module")
def clip(speech):
    return speech[8000:8000 + 640 * FRAMES].copy()


def _run(stream, clip, **kw):
    frames = []
    n = stream.run(clip, lambda i, f: frames.append((i, f)), **kw)
    assert n == len(frames) and [i for i, _ in frames] == list(range(n))
    return [f for _, f in frames]


def test_frames_in_order_and_skip(bundle, stream, clip, ctx):
    assert (stream.width, stream.height) == (ctx.width, ctx.height)
    frames = _run(stream, clip)
    assert len(frames) == FRAMES
    assert all(f.shape == (stream.height, stream.width, 3) and f.dtype == np.uint8 for f in frames)
    np.testing.assert_array_equal(_run(stream, clip)[4], frames[4])  # runs are independent
    with le_core.Stream(bundle, kit("a2x", "w2v.onnx"), skip_frames=3) as skipping:
        skipped = _run(skipping, clip)
        assert len(skipped) == FRAMES - 3
        for k in (0, len(skipped) - 1):
            np.testing.assert_array_equal(skipped[k], frames[k + 3])
        assert skipping.run(clip[:640 * 3]) == 0
    views = _run(stream, clip, copy=False)
    assert stream.run(clip[:0], lambda i, f: pytest.fail("a frame for no audio")) == 0
    assert stream.run(clip) == FRAMES  # no callback
    assert not any(v.flags.writeable for v in views)


def test_frames_are_the_renderer_path(bundle, stream, clip, ctx):
    frames = _run(stream, clip)
    with le_core.FCA(kit("a2x", "w2v.onnx"), bundle / "fca_stream.onnx") as fca:
        deltas = fca.deltas(clip)
    target = np.fromfile(bundle / "xs_target.bin", np.float32).reshape(-1, 63)
    with le_core.Context(bundle, model="render") as render:
        for f in (0, FRAMES - 1):
            d = f % render.nt
            crop = render.render_kp_crop(d, target[d], target[d] + deltas[f], planes=True)
            np.testing.assert_array_equal(render.paste_crop(d, crop), frames[f])


class Stop(Exception):
    pass


class _Raiser:
    def __init__(self, at):
        self.at, self.seen, self.raised = at, [], None

    def __call__(self, index, frame):
        self.seen.append(index)
        if index == self.at:
            self.raised = Stop("stop at %d" % index)
            raise self.raised


def test_a_raising_callback_stops_the_clip(stream, clip):
    cb = _Raiser(2)
    with pytest.raises(Stop) as e:
        stream.run(clip, cb)
    assert e.value is cb.raised
    assert cb.seen == [0, 1, 2]  # nothing after the raise
    # The session is intact and the callback and its exception are not kept alive.
    assert stream.run(clip) == FRAMES
    alive = weakref.ref(cb)
    del cb, e
    gc.collect()
    assert alive() is None

    def interrupt(index, frame):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        stream.run(clip, interrupt)
    # Closing the session from its own callback is refused (it would free it mid-clip).
    with pytest.raises(le_core.Error) as e:
        stream.run(clip, lambda i, f: stream.close())
    assert str(e.value).startswith("Stream.close: the session is running a clip")
    assert not stream.closed and stream.run(clip) == FRAMES


def test_raising_runs_leak_nothing(stream, clip):
    # The first runs make the runtime's one-time allocations: warm up past them.
    for _ in range(10):
        with pytest.raises(Stop):
            stream.run(clip, _Raiser(0))
    gc.collect()
    before = rss_bytes()
    for _ in range(20):
        with pytest.raises(Stop):
            stream.run(clip, _Raiser(0))
    gc.collect()
    grown = rss_bytes() - before
    # A frame is 2.6 MiB and a run's buffers more: a kept run would show at once.
    assert grown < 8 << 20, "RSS grew by %.1f MiB over 20 raising runs" % (grown / 2**20)


def test_stream_refusals(bundle, tmp_path):
    with pytest.raises(le_core.Error) as e:
        le_core.Stream(tmp_path / "none", kit("a2x", "w2v.onnx"))
    assert str(e.value).startswith("le_create: ")
    with le_core.Stream(bundle, kit("a2x", "w2v.onnx")) as s:
        with pytest.raises(le_core.ArgumentError):
            s.run(np.zeros((640, 2), np.float32))
        with pytest.raises(le_core.ArgumentError):
            s.run(np.zeros(640, np.float32), callback=5)
