#!/usr/bin/python3
"""Writes the seed corpora of the fuzz harnesses, good inputs and bad: manifests, IMX
containers, ONNX models, and the teeth borrow's JSON texts, head weights archives, pickle
programs and member sets.

usage: make_fuzz_corpus.py OUT_DIR   (creates OUT_DIR/manifest, OUT_DIR/imx, OUT_DIR/onnx and
                                      OUT_DIR/tessera_*)
"""
import io
import json
import os
import pickle
import struct
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

GOOD = ('{"format": "le-bundle-v0", "agent": "a", "NT": 4, "H": 72, "W": 128, "crop": 64, '
        '"amount": 1.3, "sigma": 2.0, "ksize": 13, "frames": 8, "M_src_w": 64, "M_src_h": 36%s}')

MANIFESTS = {
    "good": GOOD % "",
    "good_hevc": GOOD % ', "P_hevc": "P_hevc.mov"',
    "nested": GOOD % ', "block": {"W": 1, "list": [{"H": 2}]}',
    "ambiguous": GOOD % ', "W": 7',
    "alt_keys": GOOD.replace('"NT"', '"frame_count"').replace('"crop"', '"crop_size"')
        .replace('"M_src_w"', '"paste_source_width"').replace('"M_src_h"', '"paste_source_height"') % "",
    "no_stamp": GOOD.replace(', "M_src_w": 64, "M_src_h": 36', "") % "",
    "zero_dims": GOOD.replace('"NT": 4', '"NT": 0') % "",
    "huge_dims": GOOD.replace('"W": 128', '"W": 2147483648') % "",
    "strings": GOOD % ', "s": "{[\\"W\\": ]}", "t": "\\u0057"',
    "empty": "",
    "not_json": "format le-bundle-v0 W 5",
    "unterminated": '{"format": "le-bundle-v0", "agent": "a',
}


def imx(members, version=2, count=None):
    head = b"IMX\0" + struct.pack("<HH", version, len(members) if count is None else count)
    toc_size = sum(2 + len(n) + 16 for n, _ in members)
    offset = len(head) + toc_size
    toc, payloads = b"", b""
    for name, payload in members:
        toc += struct.pack("<H", len(name)) + name + struct.pack("<QQ", offset, len(payload))
        offset += len(payload)
        payloads += payload
    return head + toc + payloads


GOOD_MEMBERS = [(b"manifest.json", (GOOD % "").encode()), (b"P.f16", bytes(32)),
                (b"drive/xs.f32", bytes(16))]
CONTAINERS = {
    "good": imx(GOOD_MEMBERS),
    "synthetic": imx([(b"manifest.json", b'{"_imx_synthetic_manifest": 1}'), (b"a", b"b")]),
    "traversal": imx([(b"../x", b"evil")]),
    "absolute": imx([(b"/tmp/x", b"evil")]),
    "zero_byte": imx([(b"a\0b", b"x")]),
    "version3": imx(GOOD_MEMBERS, version=3),
    "count_lies": imx(GOOD_MEMBERS, count=9),
    "truncated": imx(GOOD_MEMBERS)[:40],
    "far_offset": imx([(b"a", b"x")])[:-1][:8 + 2 + 1] + struct.pack("<QQ", 1 << 40, 1),
    "empty_name": imx([(b"", b"x")]),
}


def onnx_models():
    """Small ONNX models written by python-onnx (kept under the fuzzers' 8 KB input limit),
    and broken forms of them."""
    from onnx import TensorProto, helper, numpy_helper
    import numpy as np

    F = TensorProto.FLOAT

    def model(nodes, inputs, outputs, inits=(), opsets=(("", 17),), value_info=(), **props):
        g = helper.make_graph(nodes, "g", inputs, outputs, list(inits), value_info=list(value_info))
        m = helper.make_model(g, opset_imports=[helper.make_opsetid(d, v) for d, v in opsets],
                              **props)
        m.ir_version = 8
        return m.SerializeToString()

    def vi(name, shape):
        return helper.make_tensor_value_info(name, F, shape)

    warp = model(
        [helper.make_node("GridSample", ["x", "grid"], ["y"], name="warp", mode="bilinear",
                          padding_mode="border", align_corners=0),
         helper.make_node("GridSample", ["x", "grid"], ["z"], mode="nearest",
                          padding_mode="border")],
        [vi("x", [1, 3, 4, 4]), vi("grid", [1, 4, 4, 2])], [vi("y", [1, 3, 4, 4]), vi("z", None)])
    cone = model(
        [helper.make_node("Mul", ["P_rgb", "two"], ["t"]), helper.make_node("Add", ["t", "k"], ["y"])],
        [vi("k", [1, 3, 8, 8]), vi("P_rgb", [1, 3, 8, 8])], [vi("y", [1, 3, 8, 8])],
        [numpy_helper.from_array(np.array([2.0], np.float32), "two")],
        value_info=[vi("t", [1, 3, 8, 8])])
    baked = model(
        [helper.make_node("GridSampleFast", ["x", "grid"], ["y"], domain="com.corvadyn")],
        [vi("x", [1, 3, 4, 4]), vi("grid", [1, 4, 4, 2])], [vi("y", [1, 3, 4, 4])],
        opsets=(("", 17), ("com.corvadyn", 1)))
    attrs = model(
        [helper.make_node("Resize", ["x", "", "s"], ["y"], mode="cubic", cubic_coeff_a=-0.5,
                          coordinate_transformation_mode="half_pixel", axes=[2, 3]),
         helper.make_node("Constant", [], ["c"], value=helper.make_tensor("v", F, [2], [1, 2]))],
        [vi("x", [1, 1, 2, 2])], [vi("y", None)],
        [numpy_helper.from_array(np.array([1, 1, 2, 2], np.float32), "s")],
        producer_name="fuzz", doc_string="seed")
    # a cubic x2 head fed by a Conv, the student blend, and a source cone ending in a Concat
    head = model(
        [helper.make_node("Conv", ["x", "w"], ["h"], kernel_shape=[1, 1], group=2),
         helper.make_node("Resize", ["h", "", "s"], ["y"], name="/head/up", mode="cubic",
                          coordinate_transformation_mode="half_pixel"),
         helper.make_node("MatMul", ["a", "b"], ["z"], name="/s2/blend")],
        [vi("x", [1, 2, 3, 3]), vi("a", [1, 2])], [vi("y", [1, 2, 6, 6]), vi("z", [1, 2])],
        [numpy_helper.from_array(np.array([1, 1, 2, 2], np.float32), "s"),
         numpy_helper.from_array(np.ones((2, 1, 1, 1), np.float32), "w"),
         numpy_helper.from_array(np.ones((2, 2), np.float32), "b")])
    tip = model(
        [helper.make_node("Constant", [], ["c"], value=helper.make_tensor("v", F, [1], [2.0])),
         helper.make_node("Mul", ["P_rgb", "c"], ["t"]),
         helper.make_node("Concat", ["P_rgb", "t"], ["tip"], axis=1),
         helper.make_node("Add", ["tip", "k"], ["y"])],
        [vi("P_rgb", [1, 3, 8, 8]), vi("k", [1, 6, 8, 8])], [vi("y", [1, 6, 8, 8])],
        value_info=[vi("tip", [1, 6, 8, 8])])
    # the graph's length written with one redundant varint byte
    non_minimal = bytearray(cone)
    at = non_minimal.index(0x3A) + 1  # after ir_version, the graph's key
    end = at
    while non_minimal[end] & 0x80:
        end += 1
    non_minimal[end:end + 1] = bytes([non_minimal[end] | 0x80, 0x00])
    # the demo kit's warp block (source cone, GridSample, recombination) at a 4 x 4 crop
    import kit_onnx
    warp_block = kit_onnx.warp_block(1, 4).SerializeToString()
    return {
        "warp": warp,
        "warp_block": warp_block,
        "warp_block_cut": warp_block[:len(warp_block) * 2 // 3],
        "cone": cone,
        "baked": baked,
        "attrs": attrs,
        "head": head,
        "tip": tip,
        "two_graphs": warp + cone,
        "non_minimal_length": bytes(non_minimal),
        "warp_cut": warp[:len(warp) // 2],
        "cone_cut_key": cone + b"\x80",
        "bad_wire_type": cone + b"\x0b",
        "eleven_byte_varint": b"\x08" + b"\xff" * 10 + b"\x01",
        "empty": b"",
    }


# ---- the teeth borrow ----------------------------------------------------------------

STAMP = {"canvas_w": 256, "canvas_h": 256, "window_x0": 96, "window_y0": 157, "window_w": 64,
         "window_h": 48, "pad": 8, "band_r0": 8, "band_r1": 40, "band_c0": 8, "band_c1": 56,
         "shift_margin": 4}
UNIFIED = {"crop": {"canvas": 48}, "pi": {"mode": "prop", "corner_recovery": "lip_landmark_half",
                                          "prop_gate_scale": 1.0, "lip_idx": [6, 12, 14, 17, 19, 20],
                                          "lip_geom_params": [0.05, 0.08, 0.015]}}
HEAD_JSON = json.dumps({"format": "tessera_head.v1", "retrieval": {"kshort": 64, "aperture_tol": 0.3,
                        "cut": 48, "K": 16}, "temporal": {"hysteresis": 4, "lookahead": 4},
                        "decode": {"envelope_clamp_255": 12}})
SIDECAR = {"format": "tessera_bank.v1", "n_donors": 3, "geometry": STAMP, "track_order": [2, 0, 1],
           "cent": [[127.5, 181.0], [128.0, 180.5], [126.0, 182.0]], "aperture": [3.0, 9.5, 17.25],
           "c_canon": [127.4, 181.2], "codec": {"codec": "h264", "pix_fmt": "yuv444p"}}


def manifest_with(**blocks):
    m = json.loads(GOOD % "")
    m.update(blocks)
    return json.dumps(m)


def sidecar_with(**changes):
    s = dict(SIDECAR)
    s.update(changes)
    return json.dumps(s)


JSON_TEXTS = {
    "manifest": manifest_with(unified=UNIFIED, tessera={"geometry": STAMP}),
    "head": HEAD_JSON,
    "sidecar": json.dumps(SIDECAR),
    "lenient": '{\'a": [1, 2,\t3], "b" {"c": "\\u00e9\\q"}, "d": truex} tail',
    "trailing_comma": "[1, 2,]",
    "deep": "[" * 300 + "]" * 300,
    "numbers": "[0x1p3, -0, 1e999, nan, inf, .5e-3, 12abc]",
    "unterminated": '{"unified": {"pi": {"mode": "pro',
    "corner_number": json.dumps({"unified": dict(UNIFIED, pi=dict(UNIFIED["pi"], corner_recovery=1))}),
    "wild_lip_idx": json.dumps({"unified": dict(UNIFIED, pi=dict(UNIFIED["pi"], lip_idx=[6, 99, -4]))}),
    "no_gate": json.dumps({"unified": dict(UNIFIED, pi=dict(UNIFIED["pi"], prop_gate_scale=0))}),
}


def head_archive():
    import tempfile
    import numpy as np
    import kit_tessera
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "tessera_head.v1.pt")
        kit_tessera.write_head_pt(path, kit_tessera.head_weights(np.random.default_rng(5)))
        with open(path, "rb") as f:
            return f.read()


def rezip(archive, deflate=None, drop=None):
    """The archive's entries again, one of them compressed or left out."""
    src = zipfile.ZipFile(io.BytesIO(archive))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as dst:
        for info in src.infolist():
            if drop and info.filename.endswith(drop):
                continue
            method = zipfile.ZIP_DEFLATED if deflate and info.filename.endswith(deflate) \
                else zipfile.ZIP_STORED
            dst.writestr(zipfile.ZipInfo(info.filename, date_time=(1980, 1, 1, 0, 0, 0)),
                         src.read(info.filename), compress_type=method)
    return out.getvalue()


def tessera_tables():
    pt = head_archive()
    program = zipfile.ZipFile(io.BytesIO(pt)).read("tessera_head.v1/data.pkl")
    zips = {
        "head": pt,
        "deflated": rezip(pt, deflate="/version"),
        "no_pkl": rezip(pt, drop="/data.pkl"),
        "no_storage": rezip(pt, drop="/data/3"),
        "truncated": pt[:len(pt) // 2],
        "tail_only": pt[-200:],
        "empty_archive": struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 0, 0, 0, 0, 0),
    }
    pickles = {
        "state_dict": program,
        "protocol4": pickle.dumps({"a": (1, 2)}, protocol=4),
        "protocol2_list": pickle.dumps([1, "x", None, True], protocol=2),
        "marks": b"\x80\x02((((N\x85t\x86tu.",
        "memo": b"\x80\x02N\x71\x05h\x05h\x05\x86q\x06h\x06h\x06\x86\x85j\x06\x00\x00\x00.",
        "bad_memo": b"\x80\x02j\xff\xff\xff\xff.",
        "truncated": program[:len(program) // 3],
    }
    members = {
        "good": "\n@@\n".join([manifest_with(unified=UNIFIED), json.dumps(SIDECAR), HEAD_JSON]),
        "declared": "\n@@\n".join([manifest_with(tessera={"geometry": STAMP, "bank_pix_fmt": "gbrp",
                                                         "members": {"head_config": ""}}),
                                    json.dumps(SIDECAR), HEAD_JSON]),
        "disagree": "\n@@\n".join([manifest_with(tessera={"geometry": dict(STAMP, pad=9)}),
                                    json.dumps(SIDECAR), HEAD_JSON]),
        "repeat": "\n@@\n".join([GOOD % "", sidecar_with(track_order=[0, 0, 1]), HEAD_JSON]),
        "cap": "\n@@\n".join([GOOD % "", sidecar_with(n_donors=1025), HEAD_JSON]),
        "huge_band": "\n@@\n".join([GOOD % "", sidecar_with(geometry=dict(STAMP, band_r1=2147483647)),
                                     HEAD_JSON]),
        "no_pix_fmt": "\n@@\n".join([GOOD % "", sidecar_with(codec={}), HEAD_JSON]),
        "renamed_missing": "\n@@\n".join([manifest_with(tessera={"members": {"bank_track": "x.mp4"}}),
                                           json.dumps(SIDECAR), HEAD_JSON]),
        "broken": "{\n@@\n[1,\n@@\n",
    }
    return {"tessera_json": JSON_TEXTS, "tessera_zip": zips, "tessera_pickle": pickles,
            "tessera_members": members, "tessera_bank": bank_tracks()}


def tiny_track(frames, w, h, pix_fmt):
    """An H.264 MP4 of flat frames (the ffmpeg tool), or None when it cannot be made."""
    raw = b"".join(bytes([(40 * i) % 256, 200 - 20 * i, 90]) * (w * h) for i in range(frames))
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "track.mp4")
        cmd = ["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt",
               "rgb24", "-s", "%dx%d" % (w, h), "-r", "25", "-i", "-", "-c:v", "libx264",
               "-preset", "ultrafast", "-qp", "0", "-g", "1", "-pix_fmt", pix_fmt, "-threads", "1",
               "-movflags", "+faststart", "-fflags", "+bitexact", "-flags:v", "+bitexact",
               "-map_metadata", "-1", path]
        if subprocess.run(cmd, input=raw).returncode != 0:
            return None
        with open(path, "rb") as f:
            return f.read()


def bank_tracks():
    """Inputs of fuzz_tessera_bank: three geometry bytes (donors - 1, width - 8, height - 8;
    the first byte's upper bits rotate the track order), then the track."""
    tracks = {}
    for name, frames, w, h, fmt in [("two_444", 2, 16, 16, "yuv444p"), ("three_420", 3, 16, 8, "yuv420p"),
                                    ("one_444", 1, 8, 8, "yuv444p")]:
        data = tiny_track(frames, w, h, fmt)
        if data is None:
            continue
        tracks[name] = bytes([frames - 1 + 8, w - 8, h - 8]) + data
        if name == "two_444":
            tracks["one_too_many"] = bytes([0, w - 8, h - 8]) + data
            tracks["one_too_few"] = bytes([2, w - 8, h - 8]) + data
            tracks["other_size"] = bytes([1, w - 7, h - 8]) + data
            tracks["truncated"] = tracks[name][:len(tracks[name]) // 2]
    tracks["garbage"] = bytes([3, 8, 8]) + bytes(range(256)) * 4
    return tracks


def main():
    out = sys.argv[1]
    tables = [("manifest", MANIFESTS), ("imx", CONTAINERS), ("onnx", onnx_models())]
    tables += list(tessera_tables().items())
    for sub, table in tables:
        os.makedirs(os.path.join(out, sub), exist_ok=True)
        for name, data in table.items():
            with open(os.path.join(out, sub, name), "wb") as f:
                f.write(data.encode() if isinstance(data, str) else data)


if __name__ == "__main__":
    main()
