#!/usr/bin/python3
"""Writes the demo kit's warp block alone (kit_onnx.warp_block: the source cone, the bilinear
GridSample over it and the Slice/Mul/Sub/Add recombination, exactly as in the directors) as
ONNX models, for the tests and benchmarks of the renderer's warp node.

    make_warp_block.py OUT_DIR B:CROP [B:CROP ...]

writes OUT_DIR/warp_block_b<B>_c<CROP>.onnx for each pair (inputs P_rgb [B,3,CROP,CROP] and
grid [B,CROP,CROP,2], output warped [B,3,CROP,CROP]) and OUT_DIR/stamp.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kit_onnx  # noqa: E402


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for pair in sys.argv[2:]:
        b, crop = (int(v) for v in pair.split(":"))
        kit_onnx.save(kit_onnx.warp_block(b, crop),
                      os.path.join(out, "warp_block_b%d_c%d.onnx" % (b, crop)))
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
