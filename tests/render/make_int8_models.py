#!/usr/bin/python3
"""Writes one-node Int8ConvVNNI models for the int8 operator tests into the directory given.

Every model is int8_<name>.onnx with graph inputs X (float [N, C, H, W]), Wt (int8
[M, C, kh, kw]), ws and b (float [M]) and output Y, all dimensions symbolic, so one model
serves every shape of the test table; models differ only in the node's attributes.
"""
import os
import sys

import onnx
from onnx import TensorProto, helper

ATTRS = {
    "plain": {},
    "s1p1": dict(strides=[1, 1], pads=[1, 1, 1, 1], dilations=[1, 1]),
    "s2p1": dict(strides=[2, 2], pads=[1, 1, 1, 1]),
    "d2p2": dict(dilations=[2, 2], pads=[2, 2, 2, 2]),
    "p2": dict(pads=[2, 2, 2, 2]),
    "asym": dict(strides=[1, 2], pads=[0, 2, 1, 0]),
    "s1value": dict(strides=[2], pads=[1, 1, 1, 1]),  # one value: read as [1, 1]
    "short": dict(pads=[1, 1], dilations=[2]),  # too short: read as no pads, dilation 1
    "group2": dict(group=2, pads=[1, 1, 1, 1]),  # stored, not applied
    "stride0": dict(strides=[0, 0]),
    "negpad": dict(pads=[-1, 0, 0, 0]),
}


def build(path, attrs, x_dims=("N", "C", "H", "W")):
    node = helper.make_node("Int8ConvVNNI", ["X", "Wt", "ws", "b"], ["Y"],
                            domain="com.corvadyn.int8", **attrs)
    graph = helper.make_graph(
        [node], "int8conv",
        [helper.make_tensor_value_info("X", TensorProto.FLOAT, list(x_dims)),
         helper.make_tensor_value_info("Wt", TensorProto.INT8, ["M", "Cw", "kh", "kw"]),
         helper.make_tensor_value_info("ws", TensorProto.FLOAT, ["Ms"]),
         helper.make_tensor_value_info("b", TensorProto.FLOAT, ["Mb"])],
        [helper.make_tensor_value_info("Y", TensorProto.FLOAT, ["N", "M", "Ho", "Wo"])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17),
                                                    helper.make_opsetid("com.corvadyn.int8", 1)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, attrs in ATTRS.items():
        build(os.path.join(out, "int8_%s.onnx" % name), attrs)
    # Activations declared with rank 3, so the runtime hands the kernel a rank the operator
    # cannot use.
    build(os.path.join(out, "int8_rank3.onnx"), ATTRS["s1p1"], x_dims=("C", "H", "W"))
    with open(os.path.join(out, "int8_stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
