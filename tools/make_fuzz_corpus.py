#!/usr/bin/python3
"""Writes the seed corpora of the fuzz harnesses: manifests, IMX containers and ONNX models,
good and bad.

usage: make_fuzz_corpus.py OUT_DIR   (creates OUT_DIR/manifest, OUT_DIR/imx and OUT_DIR/onnx)
"""
import os
import struct
import sys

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
    return {
        "warp": warp,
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


def main():
    out = sys.argv[1]
    for sub, table in (("manifest", MANIFESTS), ("imx", CONTAINERS), ("onnx", onnx_models())):
        os.makedirs(os.path.join(out, sub), exist_ok=True)
        for name, data in table.items():
            with open(os.path.join(out, sub, name), "wb") as f:
                f.write(data.encode() if isinstance(data, str) else data)


if __name__ == "__main__":
    main()
