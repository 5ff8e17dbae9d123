"""The audio-to-motion engines through the package: frames, driver walks and offsets on the
demo kit."""

import numpy as np
import pytest

import le_core

from conftest import kit


@pytest.fixture(scope="module")
def clip(speech):
    return speech[8000:8000 + 25600].copy()  # 40 frames


def _stream_a2x(directory, clip, piece, start=0, direction=1, loop=True, wn=False):
    with le_core.A2X(kit(directory)) as a2x:
        a2x.reset(start=start, direction=direction, loop=loop)
        assert a2x.total is None
        got = []
        for i in range(0, clip.size, piece):
            a2x.push(clip[i:i + piece])
            ready = a2x.avail()
            if ready:
                got.append(a2x.pull(ready, wn=wn))
        a2x.finish()
        total = a2x.total
        while sum(len(m.src_idx) for m in got) < total:
            got.append(a2x.pull(64, wn=wn))
        assert len(a2x.pull(8).src_idx) == 0
        return total, le_core.MotionFrames(*(np.concatenate(parts) if parts[0] is not None
                                              else None for parts in zip(*got)))


def test_a2x_streams_every_frame_on_the_driver_walk(clip, target_kp):
    frames = le_core.frames_for(clip.size)
    total, m = _stream_a2x("a2x", clip, 1000, start=3)
    assert total == frames and m.src_idx.shape == (frames,)
    nt = target_kp.shape[0]
    np.testing.assert_array_equal(m.src_idx, (3 + np.arange(frames)) % nt)
    np.testing.assert_array_equal(m.base, target_kp[m.src_idx])
    offsets = np.abs(m.kp - m.base).max(axis=1)
    assert offsets.max() > 1e-3  # the speech moves the face
    # Push-size invariant: other pieces, the same keypoints.
    _, other = _stream_a2x("a2x", clip.astype(np.float32) / 32768.0, 333, start=3)
    np.testing.assert_array_equal(other.kp, m.kp)


@pytest.mark.parametrize("start, direction, loop, walk", [
    (45, 1, False, [45, 46, 47, 46, 45, 44]),
    (45, 1, True, [45, 46, 47, 0, 1, 2]),
    (2, -1, True, [2, 1, 0, 47, 46, 45]),
])
def test_a2x_driver_walks(clip, start, direction, loop, walk):
    _, m = _stream_a2x("a2x", clip[:640 * 6], 640, start, direction, loop)
    assert list(m.src_idx) == walk


def test_a2x_width_output(clip):
    with le_core.A2X(kit("a2x")) as plain:
        assert not plain.has_width and plain.nt == 48
        with pytest.raises(le_core.Error) as e:
            plain.deltas(clip, wn=True)
        assert str(e.value) == "le_a2x_deltas_wn: encoder declares no wn output"
        offsets = plain.deltas(clip)
        assert offsets.shape == (le_core.frames_for(clip.size), 63)
        assert plain.deltas(clip[:0]).shape == (0, 63)
    with le_core.A2X(kit("a2x_wn")) as wide:
        assert wide.has_width
        offsets, wn = wide.deltas(clip, wn=True)
        assert offsets.shape == (40, 63) and wn.shape == (40,) and np.abs(wn).max() > 0
    _, m = _stream_a2x("a2x_wn", clip, 640, wn=True)
    assert m.wn.shape == (40,) and np.abs(m.wn).max() > 0


def test_motion_engine_frames(clip):
    target = np.fromfile(kit("motion", "xs_target.bin"), np.float32).reshape(-1, 63)
    with le_core.Motion(kit("motion")) as m:
        assert m.nt == target.shape[0] and m.total is None
        m.reset(start=10, direction=1, loop=True)
        m.push(clip)
        m.finish()
        assert m.total == 40
        parts = []
        while sum(len(p.src_idx) for p in parts) < 40:
            assert m.avail() > 0
            parts.append(m.pull(16))
        src = np.concatenate([p.src_idx for p in parts])
        base = np.concatenate([p.base for p in parts])
        kp = np.concatenate([p.kp for p in parts])
    np.testing.assert_array_equal(src, (10 + np.arange(40)) % target.shape[0])
    np.testing.assert_array_equal(base, target[src])
    assert np.abs(kp - base).max() > 1e-4


def test_fca_offsets(clip):
    with le_core.FCA(kit("a2x", "w2v.onnx"), kit("bundle", "fca_stream.onnx")) as fca:
        offsets = fca.deltas(clip)
        assert offsets.shape == (40, 63) and np.abs(offsets).max() > 0
        np.testing.assert_array_equal(fca.deltas(clip), offsets)  # stateless between calls
        assert fca.deltas(clip[:0]).shape == (0, 63)
    with pytest.raises(le_core.Error) as e:
        le_core.FCA(kit("a2x", "w2v.onnx"), kit("no_such_model.onnx"))
    assert str(e.value).startswith("le_fca_create: ")
