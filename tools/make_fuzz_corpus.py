#!/usr/bin/python3
"""Writes the seed corpora of the fuzz harnesses: manifests and IMX containers, good and bad.

usage: make_fuzz_corpus.py OUT_DIR   (creates OUT_DIR/manifest and OUT_DIR/imx)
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


def main():
    out = sys.argv[1]
    for sub, table in (("manifest", MANIFESTS), ("imx", CONTAINERS)):
        os.makedirs(os.path.join(out, sub), exist_ok=True)
        for name, data in table.items():
            with open(os.path.join(out, sub, name), "wb") as f:
                f.write(data.encode() if isinstance(data, str) else data)


if __name__ == "__main__":
    main()
