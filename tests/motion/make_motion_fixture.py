"""Writes a small motion directory for the motion engine's tests.

Networks chosen so the tests can predict every stage from the dumped intermediates:
  hubert_student: feat[f, d] = mel[d mod 80, f] (f < 20)
  lmdm:           pred[i, d] = kp_cond[d] + aud[i, 1024] + 0.1 * aud[i, 0] * lip[d]
                  (lip = 1 on the expression values of keypoints 6, 12, 14, 17, 19, 20)
  stitch:         y = x_d + 0.25 * (x_d - x_s)
"""
import argparse
import json
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

NT = 3
N_EMO = 200
LIP_KP = (6, 12, 14, 17, 19, 20)


def const(name, arr, dtype=np.float32):
    return numpy_helper.from_array(np.asarray(arr, dtype=dtype), name)


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)],
                              producer_name="le_core motion test fixture")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def hubert():
    nodes = [
        helper.make_node("Slice", ["mel", "s0", "s20", "ax2"], ["m20"]),
        helper.make_node("Transpose", ["m20"], ["mt"], perm=[0, 2, 1]),
        helper.make_node("Tile", ["mt", "reps"], ["tiled"]),
        helper.make_node("Slice", ["tiled", "s0", "s1024", "ax2"], ["feat"]),
    ]
    inits = [const("s0", [0], np.int64), const("s20", [20], np.int64),
             const("s1024", [1024], np.int64), const("ax2", [2], np.int64),
             const("reps", [1, 1, 13], np.int64)]
    return helper.make_graph(
        nodes, "hubert", [helper.make_tensor_value_info("mel", TensorProto.FLOAT, [1, 80, 21])],
        [helper.make_tensor_value_info("feat", TensorProto.FLOAT, [1, 20, 1024])], inits)


def lmdm():
    w = np.zeros((1103, 265), dtype=np.float32)
    w[1024, :] = 1.0
    for k in LIP_KP:
        w[0, 202 + 3 * k:202 + 3 * k + 3] = 0.1
    nodes = [helper.make_node("MatMul", ["aud_cond", "w"], ["mm"]),
             helper.make_node("Add", ["mm", "kp_cond"], ["pred"])]
    return helper.make_graph(
        nodes, "lmdm",
        [helper.make_tensor_value_info("kp_cond", TensorProto.FLOAT, [1, 265]),
         helper.make_tensor_value_info("aud_cond", TensorProto.FLOAT, [1, 80, 1103])],
        [helper.make_tensor_value_info("pred", TensorProto.FLOAT, [1, 80, 265])], [const("w", w)])


def stitch():
    nodes = [helper.make_node("Sub", ["x_d", "x_s"], ["diff"]),
             helper.make_node("Mul", ["diff", "gain"], ["scaled"]),
             helper.make_node("Add", ["x_d", "scaled"], ["y"])]
    return helper.make_graph(
        nodes, "stitch",
        [helper.make_tensor_value_info("x_s", TensorProto.FLOAT, [1, 63]),
         helper.make_tensor_value_info("x_d", TensorProto.FLOAT, [1, 63])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 63])], [const("gain", [0.25])])


def info(rng, scale):
    r = np.zeros(328, dtype=np.float32)
    r[0:63] = rng.standard_normal(63) * 0.02
    r[63:126] = rng.standard_normal(63) * 0.3
    for lo in (126, 192, 262):
        r[lo:lo + 66] = rng.standard_normal(66) * 0.5
    r[258] = scale
    r[259:262] = rng.standard_normal(3) * 0.05
    return r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    out = ap.parse_args().out
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(8)
    meta = {"nt": NT, "n_src": NT, "n_emo": N_EMO, "s_bridge": 0.8, "delta_pitch": 0.0}
    with open(os.path.join(out, "meta.json"), "w") as f:
        json.dump(meta, f)
    n = np.arange(512)
    emo = rng.standard_normal((N_EMO, 8)).astype(np.float32) * 0.1
    emo[:, 0] = 0.01 * np.arange(N_EMO)
    ch = info(rng, 1.1)
    vmm = np.concatenate([np.full(265, -1000.0), np.full(265, 1000.0)]).astype(np.float32)
    vmm[265 + 3] = ch[128] + 0.5  # upper bound of one pitch logit, reached by later frames
    arrays = {
        "hubert_stft_window.bin": 0.5 - 0.5 * np.cos(2 * np.pi * n / 512),
        "hubert_stft_binmat.bin": rng.uniform(0.0, 0.05, (257, 80)),
        "hubert_fmean.bin": rng.standard_normal(1024) * 0.1,
        "hubert_fstd.bin": rng.uniform(0.5, 1.5, 1024),
        "emo.bin": emo,
        "ch_xs_info.bin": ch,
        "ch_sc.bin": rng.standard_normal(63) * 0.1,
        "ch_eye_open.bin": [0.3, 0.25],
        "ch_eye_ball.bin": rng.standard_normal(6) * 0.1,
        "v_min_max.bin": vmm,
        "src_xs_info.bin": np.stack([info(rng, s) for s in (0.9, 1.0, 1.2)]),
        "xs_target.bin": rng.standard_normal((NT, 63)),
    }
    for name, arr in arrays.items():
        np.asarray(arr, dtype="<f4").tofile(os.path.join(out, name))
    save(hubert(), os.path.join(out, "hubert_student.onnx"))
    save(lmdm(), os.path.join(out, "lmdm.onnx"))
    save(stitch(), os.path.join(out, "stitch.onnx"))


if __name__ == "__main__":
    main()
