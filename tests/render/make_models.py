#!/usr/bin/python3
"""Writes the small renderer models the renderer tests load, into the directory given.

Every model computes, per sample b (crop side 16):
  rgb[b] = prior[b] + (sum of kd[b] - sum of ks[b]) + pooled[b, 0, 0, 0]
where prior is P_rgb (standard graphs) or the first 3 x 16 x 16 corner of fs_red (feature
synthesis graphs). Variants change one declared input shape each, for the refusal cases.
"""
import os
import sys

import onnx
from onnx import TensorProto, helper, numpy_helper
import numpy as np

CROP = 16


def dims(shape):
    return [d if isinstance(d, (int, str)) else d for d in shape]


def build(path, batch=1, kd_shape=None, ks_shape=None, pooled_shape=None, feat_synth=False,
          drop_pooled=False):
    B = batch
    kd_name, ks_name = ("kd", "ks") if feat_synth else ("kp_driving", "kp_source")
    pooled_name = "pooled" if feat_synth else "pooled64"
    kd_shape = kd_shape or [B, 21, 3]
    ks_shape = ks_shape or [B, 21, 3]
    pooled_shape = pooled_shape or [B, 64, 32, 32]

    inputs, nodes, inits = [], [], []
    inputs.append(helper.make_tensor_value_info(kd_name, TensorProto.FLOAT, dims(kd_shape)))
    inputs.append(helper.make_tensor_value_info(ks_name, TensorProto.FLOAT, dims(ks_shape)))
    inits.append(numpy_helper.from_array(np.array([B, 1, 1, 1], dtype=np.int64), "shape4"))
    inits.append(numpy_helper.from_array(np.array([B, -1], dtype=np.int64), "flat"))
    inits.append(numpy_helper.from_array(np.array([1], dtype=np.int64), "axis1"))
    # Keypoint term: sum(kd) - sum(ks) per sample (inputs flattened, so any rank works).
    nodes += [
        helper.make_node("Reshape", [kd_name, "flat"], ["kd_flat"]),
        helper.make_node("Reshape", [ks_name, "flat"], ["ks_flat"]),
        helper.make_node("ReduceSum", ["kd_flat", "axis1"], ["kd_sum"], keepdims=1),
        helper.make_node("ReduceSum", ["ks_flat", "axis1"], ["ks_sum"], keepdims=1),
        helper.make_node("Sub", ["kd_sum", "ks_sum"], ["kp_diff"]),
        helper.make_node("Reshape", ["kp_diff", "shape4"], ["kp_term"]),
    ]
    inits.append(numpy_helper.from_array(np.array([0, 0, 0, 0], dtype=np.int64), "zero4"))
    inits.append(numpy_helper.from_array(np.array([B, 1, 1, 1], dtype=np.int64), "one4"))
    if drop_pooled:
        inputs.append(helper.make_tensor_value_info("features", TensorProto.FLOAT,
                                                    [B, 64, 32, 32]))
        pooled_name = "features"
    else:
        inputs.append(helper.make_tensor_value_info(pooled_name, TensorProto.FLOAT,
                                                    dims(pooled_shape)))
    nodes.append(helper.make_node("Slice", [pooled_name, "zero4", "one4"], ["pooled_term"]))

    if feat_synth:
        inputs.append(helper.make_tensor_value_info("fs_red", TensorProto.FLOAT,
                                                    [B, 64, 64, 64]))
        inits.append(numpy_helper.from_array(np.array([B, 3, CROP, CROP], dtype=np.int64),
                                             "corner"))
        nodes.append(helper.make_node("Slice", ["fs_red", "zero4", "corner"], ["prior"]))
    else:
        inputs.append(helper.make_tensor_value_info("P_rgb", TensorProto.FLOAT,
                                                    [B, 3, CROP, CROP]))
        nodes.append(helper.make_node("Identity", ["P_rgb"], ["prior"]))
    nodes += [
        helper.make_node("Add", ["prior", "kp_term"], ["with_kp"]),
        helper.make_node("Add", ["with_kp", "pooled_term"], ["rgb"]),
    ]
    out = helper.make_tensor_value_info("rgb", TensorProto.FLOAT, [B, 3, CROP, CROP])
    graph = helper.make_graph(nodes, "director", inputs, [out], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    models = {
        "b1": dict(),
        "b4": dict(batch=4),
        "kp22": dict(kd_shape=[1, 22, 3]),
        "ks20": dict(ks_shape=[1, 20, 3]),
        "kpdyn": dict(kd_shape=[1, "rows", 3], ks_shape=[1, "rows", 3]),
        "kprank2": dict(kd_shape=[1, 63], ks_shape=[1, 63]),
        "dynbatch": dict(pooled_shape=["N", 64, 32, 32]),
        "nopooled": dict(drop_pooled=True),
        "fs": dict(feat_synth=True),
        "fs_kd22": dict(feat_synth=True, kd_shape=[1, 22, 3]),
    }
    for key, args in models.items():
        build(os.path.join(out, "model_%s.onnx" % key), **args)
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
