"""The core context, the prior player and the bundle queries on the demo kit: the package's
different roads to a frame agree with each other and with the library's layouts."""

import json
import os
import subprocess

import numpy as np
import pytest

import le_core

from conftest import kit


@pytest.fixture(scope="module")
def bundle_kp(demo_kit):
    return np.fromfile(kit("bundle", "xs_target.bin"), np.float32).reshape(-1, 63)


def _parted(kp):
    """Keypoints with the lips parted (upper lip rows down, lower lip rows up)."""
    out = kp.reshape(21, 3).copy()
    out[[6, 17, 19], 1] += 0.05
    out[[12, 14, 20], 1] -= 0.05
    return out


def test_sizes(ctx, bundle_kp):
    meta = json.load(open(kit("kit.json")))
    assert (ctx.nt, ctx.width, ctx.height, ctx.crop) == (meta["NT"], meta["W"], meta["H"],
                                                         meta["crop"])
    assert ctx.drive_frames == meta["NT"]
    assert ctx.frame_shape == (meta["H"], meta["W"], 3)
    assert bundle_kp.shape == (ctx.nt, 63)


def test_every_road_to_a_frame_agrees(ctx, bundle_kp):
    si = 5
    xs, xd = bundle_kp[si], _parted(bundle_kp[si])
    planes = ctx.render_kp_crop(si, xs, xd, planes=True)
    assert planes.shape == (3, ctx.crop, ctx.crop) and planes.dtype == np.float32
    assert 0.0 <= planes.min() and planes.max() <= 1.0
    hwc = ctx.render_kp_crop(si, xs, xd)
    np.testing.assert_array_equal(hwc, planes.transpose(1, 2, 0))
    # The crop follows the keypoints: parted lips render differently from closed ones.
    closed = ctx.render_kp_crop(si, xs, xs, planes=True)
    assert np.abs(closed - planes).max() > 0.05

    out = np.zeros(ctx.frame_shape, np.uint8)
    pasted = ctx.paste_crop(si, planes, out=out)
    assert pasted is out
    np.testing.assert_array_equal(ctx.paste_crop(si, hwc), pasted)
    ctx.render_kp_crop(si, xs, xd)
    np.testing.assert_array_equal(ctx.paste_last(si), pasted)
    rgba = ctx.render_kp_rgba(si, xs, xd)
    np.testing.assert_array_equal(rgba[..., :3], pasted)
    assert (rgba[..., 3] == 255).all()

    # The paste touches the face's footprint only: the rest is the driver frame.
    target = ctx.target_frame(si)
    changed = np.argwhere((target != pasted).any(axis=2))
    assert 0 < len(changed) < ctx.crop * ctx.crop * 4
    rows, cols = changed[:, 0], changed[:, 1]
    assert rows.max() - rows.min() <= 2 * ctx.crop and cols.max() - cols.min() <= 2 * ctx.crop


def test_idle_loop_frames(ctx):
    a = ctx.render_drive_crop(3, planes=True)
    b = ctx.render_drive_crop(3, planes=True, out=np.empty_like(a))
    np.testing.assert_array_equal(a, b)
    rgba = ctx.render_drive_rgba(3)
    assert rgba.shape == (ctx.height, ctx.width, 4) and (rgba[..., 3] == 255).all()


def test_bundle_queries(demo_kit, tmp_path):
    assert le_core.resolve_bundle(kit("bundle")) == kit("bundle")
    unpacked = le_core.resolve_bundle(kit("bundle.imx"))
    assert os.path.isfile(os.path.join(unpacked, "manifest.json"))
    path, found = le_core.resolve_member(kit("bundle"), "P.f16")
    assert (path, found) == (os.path.join(kit("bundle"), "P.f16"), True)
    path, found = le_core.resolve_member(kit("bundle"), "no_such_member.bin")
    assert not found and path.endswith("no_such_member.bin")


def test_prior_rows_are_the_prior_video(ctx, tmp_path):
    """A bundle whose prior is a video (P_hevc.mov, made here from the kit's P.f16): its rows
    are (3, crop, crop) halves close to the raw prior."""
    c, nt = ctx.crop, ctx.nt
    raw = np.fromfile(kit("bundle", "P.f16"), np.float16).reshape(nt, 3, c, c)
    bundle = tmp_path / "bundle"
    bundle.mkdir()
    for name in os.listdir(kit("bundle")):
        if name not in ("manifest.json", "P.f16"):
            os.symlink(kit("bundle", name), bundle / name)
    manifest = json.load(open(kit("bundle", "manifest.json")))
    manifest["P_hevc"] = "P_hevc.mov"
    (bundle / "manifest.json").write_text(json.dumps(manifest))
    rgb = (np.clip(raw.astype(np.float32), 0, 1).transpose(0, 2, 3, 1) * 255 + 0.5).astype(np.uint8)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
                    "%dx%d" % (c, c), "-r", "25", "-i", "-", "-c:v", "libx265", "-preset",
                    "ultrafast", "-x265-params", "log-level=error:crf=4", "-pix_fmt", "yuv444p",
                    "-tag:v", "hvc1", str(bundle / "P_hevc.mov")], input=rgb.tobytes(), check=True)
    with le_core.Prior(bundle) as prior:
        assert prior.row_bytes == c * c * 6 and prior.crop == c
        for i in (0, 7, nt - 1):
            row = prior.row(i)
            assert row.dtype == np.float16 and row.shape == (3, c, c)
            assert np.abs(row.astype(np.float32) - raw[i].astype(np.float32)).mean() < 0.02
        halves = prior.row(7, out=np.empty((3, c, c), np.uint16))
        np.testing.assert_array_equal(halves.view(np.float16), prior.row(7))
        with pytest.raises(le_core.Error) as e:
            prior.row(nt)
        assert str(e.value).startswith("le_prior_row: ")
