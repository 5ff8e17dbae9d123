"""The tessera members and the utterance session's teeth stage through the package (skipped on
a library without them). The members are generated here: a lossless bank track of random donor
bands, its sidecar, and stand-in head files (loading reads them as bytes)."""

import json
import os
import subprocess

import numpy as np
import pytest

import le_core

from conftest import kit

SLOTS = ("bank_track", "bank_sidecar", "head_weights", "head_config")
FILES = ("tessera_bank.v1.mp4", "tessera_bank.v1.json", "tessera_head.v1.pt",
         "tessera_head.v1.json")
# A coherent stamp on a 512 canvas: a 128 x 64 window, donor bands of 104 x 56.
STAMP = dict(canvas_w=512, canvas_h=512, window_x0=192, window_y0=300, window_w=128, window_h=64,
             pad=8, band_r0=8, band_r1=56, band_c0=16, band_c1=112, shift_margin=4)
ORDER = [2, 0, 1]  # track frame i holds donor ORDER[i]
HEAD_PT = bytes(range(256)) * 3


def _donors(n=3):
    s = le_core.Stamp(**STAMP)
    return np.random.default_rng(7).integers(0, 256, (n, s.band_h, s.band_w, 3), dtype=np.uint8)


def make_bundle(d, sidecar=None, omit=()):
    """A bundle directory: the kit's bundle (without any tessera block or members of its own)
    plus the four tessera members made here."""
    d.mkdir()
    for name in os.listdir(kit("bundle")):
        if name not in FILES and name != "manifest.json":
            os.symlink(kit("bundle", name), d / name)
    manifest = json.load(open(kit("bundle", "manifest.json")))
    manifest.pop("tessera", None)
    (d / "manifest.json").write_text(json.dumps(manifest))
    donors = _donors()
    track = donors[ORDER]
    s = le_core.Stamp(**STAMP)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
                    "%dx%d" % (s.band_w, s.band_h), "-i", "-", "-c:v", "libx264rgb", "-qp", "0",
                    str(d / FILES[0])], input=track.tobytes(), check=True)
    meta = {"format": "tessera_bank.v1", "geometry": STAMP, "n_donors": 3,
            "track_order": ORDER, "cent": [[100.5, 60.25], [101.0, 61.0], [99.0, 59.5]],
            "aperture": [0.1, 0.2, 0.3], "c_canon": [100.0, 60.0],
            "codec": {"codec": "h264", "pix_fmt": "rgb24"}}
    meta.update(sidecar or {})
    (d / FILES[1]).write_text(json.dumps(meta))
    (d / FILES[2]).write_bytes(HEAD_PT)
    (d / FILES[3]).write_text('{"format": "tessera_head.v1"}')
    for name in omit:
        os.remove(d / name)
    return d, donors


@pytest.fixture(scope="module")
def bundle(demo_kit, tmp_path_factory):
    return make_bundle(tmp_path_factory.mktemp("tessera") / "bundle")


def test_carriage(bundle, tmp_path):
    d, _ = bundle
    assert le_core.tessera_slot_keys() == SLOTS
    with le_core.TesseraCarriage(d) as full:
        assert full.complete and full.missing == () and not full.declared
        assert full.paths == {k: str(d / f) for k, f in zip(SLOTS, FILES)}
        assert full.path("no_such_slot") == ""
    bare_dir, _ = make_bundle(tmp_path / "bare", omit=FILES)
    with le_core.TesseraCarriage(bare_dir) as bare:
        assert not bare.complete and bare.missing == SLOTS and not bare.declared
        assert bare.path("bank_track") == str(bare_dir / FILES[0])
    # A bundle that cannot be resolved (a truncated container) reports all four missing.
    (tmp_path / "bad.imx").write_bytes(b"IMX\0\x02\x00\x05\x00xx")
    with le_core.TesseraCarriage(tmp_path / "bad.imx") as nowhere:
        assert not nowhere.complete and nowhere.missing == SLOTS
        assert nowhere.paths["head_config"] == ""


def test_members_and_their_bands(bundle):
    d, donors = bundle
    with le_core.TesseraMembers(d) as m:
        s = le_core.Stamp(**STAMP)
        assert (m.n_donors, m.band_w, m.band_h) == (3, s.band_w, s.band_h)
        assert m.band_bytes == donors.nbytes
        assert m.stamp == s
        np.testing.assert_array_equal(m.cent, [[100.5, 60.25], [101.0, 61.0], [99.0, 59.5]])
        np.testing.assert_array_equal(m.aperture, [0.1, 0.2, 0.3])
        np.testing.assert_array_equal(m.c_canon, [100.0, 60.0])
        assert m.head_pt == HEAD_PT
        assert m.head_json == '{"format": "tessera_head.v1"}'
        assert json.loads(m.manifest_json)["format"] == "le-bundle-v0"
        assert (m.bank_container, m.bank_packing, m.bank_codec, m.bank_pix_fmt) == (
            "mp4", "rgb24_frames", "h264", "rgb24")
        assert m.bank_track_path == str(d / FILES[0])
        np.testing.assert_array_equal(m.decode_bank_track(), donors)
        np.testing.assert_array_equal(m.reorder(donors[ORDER]), donors)
        with pytest.raises(le_core.ArgumentError):
            m.reorder(donors[:2])


SIDECAR_REFUSALS = [
    ({"n_donors": 0}, (), "tessera_bank.v1.json says n_donors=0"),
    ({"track_order": [0, 0, 2]}, (),
     "tessera_bank.v1.json track_order is not a permutation (reference 0 appears twice)"),
    ({"format": "tessera_bank.v2"}, (), "tessera_bank.v1.json declares format 'tessera_bank.v2'"),
    ({}, FILES[2:], "missing teeth member(s): head_weights (tessera_head.v1.pt), head_config "
                    "(tessera_head.v1.json) \u2014 carries 2 of 4."),
]


@pytest.mark.parametrize("sidecar, omit, text", SIDECAR_REFUSALS,
                         ids=["no donors", "not a permutation", "unknown format", "no head"])
def test_members_refusals(demo_kit, tmp_path, sidecar, omit, text):
    d, _ = make_bundle(tmp_path / "b", sidecar, omit)
    with pytest.raises(le_core.Error) as e:
        le_core.TesseraMembers(d)
    assert str(e.value).startswith(text)


def test_teeth_stage_refuses_a_bank_for_another_crop(bundle, ctx):
    d, donors = bundle
    with le_core.TesseraMembers(d) as m, ctx.utterance(kit("a2x"), steady_model="-") as utt:
        with pytest.raises(le_core.Error) as e:
            utt.attach_tessera(m, donors)
        assert str(e.value) == ("le_utt_tessera_attach: bank canvas 512x512 != this bundle's "
                                "render crop %d" % ctx.crop)
        assert utt.tessera_stats() == (0, 0, 0, "")
        assert utt.tessera_geometry() == (False, "")
        assert utt.tessera_synth_w() is None
        parts = m.parts()._replace(n_donors=0, cent=np.zeros(0), aperture=np.zeros(0))
        with pytest.raises(le_core.Error) as e:
            utt.attach_tessera(parts, np.zeros(0, np.uint8))
        assert str(e.value) == "le_utt_tessera_attach: n_donors <= 0"
        with pytest.raises(le_core.ArgumentError):
            utt.attach_tessera(m, donors[:2])  # bands short of n_donors


def test_teeth_stage_arms_with_the_kits_members(ctx):
    """When the kit's bundle carries tessera members, they arm an utterance session's stage."""
    with le_core.TesseraCarriage(kit("bundle")) as carriage:
        if not carriage.complete:
            pytest.skip("the demo kit's bundle carries no tessera members")
    with le_core.TesseraMembers(kit("bundle")) as m, ctx.utterance(kit("a2x")) as utt:
        bands = m.decode_bank_track()
        assert bands.shape == (m.n_donors, m.band_h, m.band_w, 3)
        utt.attach_tessera(m, bands)
        assert utt.tessera_stats() == (1, 0, 0, "")
        attached, corpus = utt.tessera_geometry()
        assert attached and corpus in ("v1", "v2", "v3")


def test_batch_run_refusals(bundle):
    d, donors = bundle
    s = le_core.Stamp(**STAMP)
    with le_core.TesseraMembers(d) as m:
        crops = np.zeros((2, s.canvas_h, s.canvas_w, 3), np.uint8)
        pis = np.zeros((2, s.canvas_h, s.canvas_w), np.uint8)
        with pytest.raises(le_core.ArgumentError):
            le_core.tessera_run(m, donors, crops[:, :-1], pis)
        with pytest.raises(le_core.ArgumentError):
            le_core.tessera_run(m, donors, crops, pis[:1])
        # Stand-in head weights: the library refuses them with its own text.
        with pytest.raises(le_core.Error) as e:
            le_core.tessera_run(m, donors, crops, pis)
        assert not isinstance(e.value, le_core.ArgumentError) and str(e.value)
