"""Refusals: the library's own texts surface as le_core.Error, and arguments of a wrong dtype,
shape or size are refused in Python before any C call."""

import numpy as np
import pytest

import le_core
from le_core import _lib

from conftest import kit

KP = np.zeros(63, np.float32)
IMX_TRUNCATED = b"IMX\0\x02\x00\x05\x00xx"  # an IMX v2 header promising 5 members, then nothing


def _kp():
    return KP.copy()


# (case, call(ctx, tmp_path), the library's text: exact, or a prefix ending in ": ")
LIBRARY_REFUSALS = [
    ("context on a missing bundle", lambda c, t: le_core.Context(t / "none"),
     "le_create: cannot open %(tmp)s/none/manifest.json"),
    ("context with a missing model", lambda c, t: le_core.Context(kit("bundle"), model="zz"),
     "le_create: Renderer: cannot open %s/model_zz.onnx" % kit("bundle")),
    ("render for si = NT", lambda c, t: c.render_kp_crop(c.nt, _kp(), _kp()),
     "le_render_kp_crop: bad args"),
    ("render for si = -1", lambda c, t: c.render_kp_crop(-1, _kp(), _kp(), planes=True),
     "le_render_kp_crop: bad args"),
    ("drive frame out of range", lambda c, t: c.render_drive_crop(c.drive_frames),
     "le_render_drive_crop: bad frame index"),
    ("paste for si = NT", lambda c, t: c.paste_crop(c.nt, np.zeros((3, c.crop, c.crop),
                                                                     np.float32)),
     "le_paste_crop: bad args / out too small"),
    ("paste_last for si = -1", lambda c, t: c.paste_last(-1),
     "le_paste_last: bad args / no prior render"),
    ("target frame si = NT", lambda c, t: c.target_frame(c.nt), "le_target_frame: bad args"),
    ("rgba render for si = NT", lambda c, t: c.render_kp_rgba(c.nt, _kp(), _kp()),
     "le_render_kp_crop: bad args"),
    ("prior of a bundle without a prior video", lambda c, t: le_core.Prior(kit("bundle")),
     "le_prior_open: "),
    ("truncated container", lambda c, t: le_core.resolve_bundle(_write(t / "b.imx",
                                                                       IMX_TRUNCATED)),
     "le_bundle_resolve_handle: %(tmp)s/b.imx: truncated member name at 0"),
    ("member of a truncated container",
     lambda c, t: le_core.resolve_member(_write(t / "b.imx", IMX_TRUNCATED), "P.f16"),
     "le_bundle_resolve_member: %(tmp)s/b.imx: truncated member name at 0"),
    ("utterance without a motion directory", lambda c, t: le_core.Utterance(c, None),
     "le_utt_create: opts.motion_dir required"),
    ("A2X engine on a missing directory", lambda c, t: le_core.A2X(t / "none"),
     "le_a2x_create: a2x_meta.json missing in %(tmp)s/none"),
    ("motion engine on a missing directory", lambda c, t: le_core.Motion(t / "none"),
     "le_motion_create: cannot open %(tmp)s/none/meta.json"),
    ("motion push after finish", lambda c, t: _finished_motion().push(np.zeros(640, np.float32)),
     "le_motion_push: bad args / already finished"),
]


def _write(path, data):
    path.write_bytes(data)
    return path


def _finished_motion():
    m = le_core.Motion(kit("motion"))
    m.push(np.zeros(640, np.float32))
    m.finish()
    return m


@pytest.mark.parametrize("case, call, text", LIBRARY_REFUSALS, ids=[r[0] for r in LIBRARY_REFUSALS])
def test_library_refusal_raises_its_text(ctx, tmp_path, case, call, text):
    text = text % {"tmp": tmp_path} if "%(tmp)s" in text else text
    with pytest.raises(le_core.Error) as e:
        call(ctx, tmp_path)
    assert not isinstance(e.value, le_core.ArgumentError)
    if text.endswith(": "):
        assert str(e.value).startswith(text) and len(str(e.value)) > len(text)
    else:
        assert str(e.value) == text


def _a2x():
    return le_core.A2X(kit("a2x"))


@pytest.fixture(scope="module")
def closed_twin(demo_kit):
    twin = le_core.Context(kit("bundle"))
    twin.close()
    return twin


class _WithClosedTwin:
    """The session's context, plus a closed one."""

    def __init__(self, ctx, twin):
        self.__dict__.update(ctx=ctx, closed_twin=twin)

    def __getattr__(self, name):
        return getattr(self.ctx, name)


F32, U8 = np.float32, np.uint8

# (case, call(ctx), a phrase of the package's text; {H}, {W}, {C}: the context's sizes)
PYTHON_REFUSALS = [
    ("float64 keypoints", lambda c: c.render_kp_crop(0, np.zeros(63), _kp()),
     "xs must be float32, got float64 (63,)"),
    ("62 keypoint values", lambda c: c.render_kp_crop(0, _kp(), np.zeros(62, F32)),
     "xd must have shape (63,) or (21, 3), got float32 (62,)"),
    ("keypoints as a list", lambda c: c.render_kp_rgba(0, [0.0] * 63, _kp()),
     "xs must be float32, got float64 (63,)"),
    ("a fractional frame index", lambda c: c.render_drive_crop(0.5),
     "i must be an integer, got float"),
    ("an index beyond int", lambda c: c.target_frame(2**32), "si=4294967296 is outside"),
    ("a crop of the wrong size", lambda c: c.paste_crop(0, np.zeros((3, 10, 10), F32)),
     "crop must have shape (3, {C}, {C}) or ({C}, {C}, 3), got (3, 10, 10)"),
    ("a float64 crop", lambda c: c.paste_crop(0, np.zeros((3, c.crop, c.crop))),
     "crop must be float32, got float64"),
    ("out of the wrong dtype",
     lambda c: c.target_frame(0, out=np.zeros((c.height, c.width, 3), F32)),
     "out must be uint8 ({H}, {W}, 3), got float32 ({H}, {W}, 3)"),
    ("out one row short", lambda c: c.paste_last(0, out=np.zeros((c.height - 1, c.width, 3), U8)),
     "out must be uint8 ({H}, {W}, 3), got uint8 ({H1}, {W}, 3)"),
    ("out not contiguous", lambda c: c.target_frame(0, out=np.zeros((c.height, c.width, 6),
                                                                     U8)[:, :, ::2]),
     "out must be C-contiguous and writeable"),
    ("out read-only", lambda c: c.render_kp_rgba(0, _kp(), _kp(), out=np.broadcast_to(
        np.zeros(4, U8), (c.height, c.width, 4))), "out must be C-contiguous and writeable"),
    ("a crop out for a planes render", lambda c: c.render_kp_crop(
        0, _kp(), _kp(), planes=True, out=np.zeros((c.crop, c.crop, 3), F32)),
     "out must be float32 (3, {C}, {C}), got float32 ({C}, {C}, 3)"),
    ("a path holding NUL", lambda c: le_core.Context("bund\0le"), "bundle holds a NUL character"),
    ("a path of the wrong type", lambda c: le_core.resolve_member(kit("bundle"), 5),
     "member must be a path or text, got int"),
    ("stereo audio", lambda c: _a2x().push(np.zeros((10, 2), np.int16)),
     "pcm must be one channel (a 1-D array), got int16 (10, 2)"),
    ("int32 audio", lambda c: _a2x().deltas(np.zeros(10, np.int32)),
     "pcm must be float or int16, got int32 (10,)"),
    ("NaN in float audio", lambda c: _a2x().push(np.array([0.5, np.nan], F32)),
     "pcm holds NaN or infinity: 1 of 2 samples, the first at index 1 (nan)"),
    ("infinity in float64 audio", lambda c: _a2x().deltas(np.array([0.0, -np.inf, np.inf])),
     "pcm holds NaN or infinity: 2 of 3 samples, the first at index 1 (-inf)"),
    ("float64 audio beyond float32", lambda c: le_core.Motion(kit("motion")).push(
        np.array([1e300, 0.0])), "pcm holds NaN or infinity: 1 of 2 samples, the first at index 0"),
    ("a negative pull count", lambda c: _a2x().pull(-1), "max_frames=-1 is outside"),
    ("a call on a closed context", lambda c: c.closed_twin.render_drive_crop(0),
     "Context.render_drive_crop: the context is closed"),
    ("a session on something else", lambda c: le_core.Utterance(object(), kit("a2x")),
     "ctx must be a Context, got object"),
]


@pytest.mark.parametrize("case, call, phrase", PYTHON_REFUSALS, ids=[r[0] for r in PYTHON_REFUSALS])
def test_python_refusal_comes_before_any_c_call(ctx, closed_twin, case, call, phrase):
    # Every core entry point clears the family's text: a refusal that reached the library
    # would leave "" or its own text, not this marker.
    c = _WithClosedTwin(ctx, closed_twin)
    with pytest.raises(le_core.Error):
        ctx.target_frame(-1)
    marker = _lib.lib().le_last_error()
    assert marker == b"le_target_frame: bad args"
    with pytest.raises(le_core.ArgumentError) as e:
        call(c)
    assert phrase.format(H=ctx.height, H1=ctx.height - 1, W=ctx.width, C=ctx.crop) in str(e.value)
    assert isinstance(e.value, ValueError)
    assert _lib.lib().le_last_error() == marker
