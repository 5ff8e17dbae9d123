#!/usr/bin/python3
"""Writes the models and tensors of bench_int8conv into the directory given.

For every convolution shape (3x3 128 -> 128 at 64 x 64, and the Int8ConvVNNI layers of the demo
kit's int8 director at crop 256) it writes, from one set of float weights quantised to int8 per
output channel and one float input:
  <shape>_x.f32      the float activations, N C H W
  <shape>_xq.u8      the same quantised as Int8ConvVNNI does per run (range including 0,
                     scale (hi - lo) / 255, zero point and values rounded to nearest even)
  <shape>_int8.onnx  Int8ConvVNNI (float in, int8 weights, per-channel scales, float out)
  <shape>_qlinear.onnx   QLinearConv on the quantised input with the same int8 weights and
                         per-channel scales (uint8 out)
  <shape>_convint.onnx   ConvInteger on the quantised input with the same weights, offset to
                         uint8 with zero point 128 (its CPU kernel takes no int8 weights; int32
                         out)
  <shape>_float.onnx     float Conv with the dequantised weights
and shapes.txt, one line per shape: name C M k stride pad H W.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import kit_onnx  # noqa: E402


def shapes():
    out = [("c128_64x64", 128, 128, 3, 1, 1, 64, 64)]
    seen = set()
    for name, C, M, k, s, p, H, W in kit_onnx.refine_shapes(256):
        key = (C, M, k, s, p, H, W)
        if name in kit_onnx.INT8_LAYERS and key not in seen:
            seen.add(key)
            out.append(("kit_%s_%dx%d" % (name.replace("refine.", ""), H, W), C, M, k, s, p, H, W))
    return out


def quantise_activations(x):
    lo = np.float32(min(0.0, float(x.min())))
    hi = np.float32(max(0.0, float(x.max())))
    scale = np.float32((hi - lo) / np.float32(255.0))
    if not scale > 0:
        scale = np.float32(1.0)
    zp = int(np.clip(np.rint(-lo / scale), 0, 255))
    q = np.clip(np.rint(x / scale) + zp, 0, 255).astype(np.uint8)
    return q, scale, zp


def save(nodes, inputs, outputs, inits, path, custom=False):
    graph = helper.make_graph(nodes, "bench", inputs, outputs, inits)
    opsets = [helper.make_opsetid("", 17)]
    if custom:
        opsets.append(helper.make_opsetid("com.corvadyn.int8", 1))
    model = helper.make_model(graph, opset_imports=opsets)
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def write(out, name, C, M, k, s, p, H, W, rng):
    Ho = (H + 2 * p - k) // s + 1
    Wo = (W + 2 * p - k) // s + 1
    x = rng.uniform(-0.5, 2.0, (1, C, H, W)).astype(np.float32)
    w = (rng.standard_normal((M, C, k, k)) * np.sqrt(2.0 / (C * k * k))).astype(np.float32)
    b = (rng.standard_normal(M) * 0.05).astype(np.float32)
    wq, ws = kit_onnx.quantise_weights(w)
    xq, xs, xzp = quantise_activations(x)
    x.tofile(os.path.join(out, name + "_x.f32"))
    xq.tofile(os.path.join(out, name + "_xq.u8"))
    attrs = dict(strides=[s, s], pads=[p] * 4)
    F, U8, I8, I32 = TensorProto.FLOAT, TensorProto.UINT8, TensorProto.INT8, TensorProto.INT32
    xin = helper.make_tensor_value_info("X", F, [1, C, H, W])
    qin = helper.make_tensor_value_info("X", U8, [1, C, H, W])

    def init(arr, nm):
        return numpy_helper.from_array(np.asarray(arr), nm)

    save([helper.make_node("Int8ConvVNNI", ["X", "wq", "ws", "b"], ["Y"],
                           domain="com.corvadyn.int8", **attrs)],
         [xin], [helper.make_tensor_value_info("Y", F, [1, M, Ho, Wo])],
         [init(wq, "wq"), init(ws, "ws"), init(b, "b")],
         os.path.join(out, name + "_int8.onnx"), custom=True)

    wdq = (wq.astype(np.float32) * ws[:, None, None, None]).astype(np.float32)
    save([helper.make_node("Conv", ["X", "w", "b"], ["Y"], kernel_shape=[k, k], **attrs)],
         [xin], [helper.make_tensor_value_info("Y", F, [1, M, Ho, Wo])],
         [init(wdq, "w"), init(b, "b")], os.path.join(out, name + "_float.onnx"))

    # Output quantisation of QLinearConv: a range estimated from the float result's scale.
    y_scale = np.float32(np.sqrt(C * k * k) * float(xs) * 255.0 * float(ws.mean()) * 0.1)
    bq = np.rint(b / (xs * ws)).astype(np.int32)
    save([helper.make_node("QLinearConv", ["X", "xs", "xzp", "wq", "ws", "wzp", "ys", "yzp", "bq"],
                           ["Y"], kernel_shape=[k, k], **attrs)],
         [qin], [helper.make_tensor_value_info("Y", U8, [1, M, Ho, Wo])],
         [init(np.float32(xs), "xs"), init(np.uint8(xzp), "xzp"), init(wq, "wq"),
          init(ws, "ws"), init(np.zeros(M, np.int8), "wzp"), init(y_scale, "ys"),
          init(np.uint8(128), "yzp"), init(bq, "bq")],
         os.path.join(out, name + "_qlinear.onnx"))

    # ONNX Runtime's CPU ConvInteger takes uint8 weights only: the same int8 weights offset by
    # 128 with zero point 128, which gives the same integer sums.
    wu = (wq.astype(np.int16) + 128).astype(np.uint8)
    save([helper.make_node("ConvInteger", ["X", "wu", "xzp", "wzp"], ["Y"], kernel_shape=[k, k],
                           **attrs)],
         [qin], [helper.make_tensor_value_info("Y", I32, [1, M, Ho, Wo])],
         [init(wu, "wu"), init(np.uint8(xzp), "xzp"), init(np.uint8(128), "wzp")],
         os.path.join(out, name + "_convint.onnx"))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(17)
    lines = []
    for sh in shapes():
        write(out, *sh, rng)
        lines.append(" ".join(str(v) for v in sh))
    with open(os.path.join(out, "shapes.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
