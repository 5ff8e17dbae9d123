#!/usr/bin/python3
"""Writes a copy of a director that fails inside ONNX Runtime on chosen frames.

    make_failing_director.py IN.onnx OUT.onnx THRESHOLD

The copy computes exactly what the original does, plus a Gather whose index is 7 when the
first source keypoint's x coordinate exceeds THRESHOLD and 0 otherwise, over a one-element
table: on those frames ONNX Runtime refuses the run (index out of bounds); on the others the
gathered zero is added to the output and changes nothing.
"""
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper


def main():
    src, dst, threshold = sys.argv[1], sys.argv[2], float(sys.argv[3])
    m = onnx.load(src)
    g = m.graph
    out = g.output[0].name
    inner = out + "_inner"
    for node in g.node:
        node.output[:] = [inner if o == out else o for o in node.output]
    inits = [
        numpy_helper.from_array(np.array([0, 0, 0], dtype=np.int64), "fault.start"),
        numpy_helper.from_array(np.array([1, 1, 1], dtype=np.int64), "fault.end"),
        numpy_helper.from_array(np.array(threshold, dtype=np.float32), "fault.threshold"),
        numpy_helper.from_array(np.array(7, dtype=np.int64), "fault.seven"),
        numpy_helper.from_array(np.array([0.0], dtype=np.float32), "fault.table"),
    ]
    g.initializer.extend(inits)
    g.node.extend([
        helper.make_node("Slice", ["kp_source", "fault.start", "fault.end"], ["fault.x0"]),
        helper.make_node("Greater", ["fault.x0", "fault.threshold"], ["fault.over"]),
        helper.make_node("Cast", ["fault.over"], ["fault.over64"], to=onnx.TensorProto.INT64),
        helper.make_node("Mul", ["fault.over64", "fault.seven"], ["fault.index"]),
        helper.make_node("Gather", ["fault.table", "fault.index"], ["fault.zero"], axis=0),
        helper.make_node("Add", [inner, "fault.zero"], [out]),
    ])
    onnx.save(m, dst)


if __name__ == "__main__":
    main()
