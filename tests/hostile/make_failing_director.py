#!/usr/bin/python3
"""Writes a copy of a director that fails inside ONNX Runtime on chosen frames.

    make_failing_director.py IN.onnx OUT.onnx THRESHOLD [kp|prior]

The copy computes exactly what the original does, plus a Gather whose index is 7 when a
watched value exceeds THRESHOLD and 0 otherwise, over a one-element table: on those frames
ONNX Runtime refuses the run (index out of bounds); on the others the gathered zero is added
and changes nothing.

  kp     (the default) watches the first source keypoint's x; the zero is added to the output.
  prior  watches the first value of the source frame's prior "P_rgb"; the zero is added to
         the second input of the Concat that reads "P_rgb", so the fault lies inside the
         graph's source cone and fails the run that prepares a source frame.
"""
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper


def fault_nodes(watched, rank, threshold):
    inits = [
        numpy_helper.from_array(np.zeros(rank, dtype=np.int64), "fault.start"),
        numpy_helper.from_array(np.ones(rank, dtype=np.int64), "fault.end"),
        numpy_helper.from_array(np.array(threshold, dtype=np.float32), "fault.threshold"),
        numpy_helper.from_array(np.array(7, dtype=np.int64), "fault.seven"),
        numpy_helper.from_array(np.array([0.0], dtype=np.float32), "fault.table"),
    ]
    nodes = [
        helper.make_node("Slice", [watched, "fault.start", "fault.end"], ["fault.x0"]),
        helper.make_node("Cast", ["fault.x0"], ["fault.x0f"], to=onnx.TensorProto.FLOAT),
        helper.make_node("Greater", ["fault.x0f", "fault.threshold"], ["fault.over"]),
        helper.make_node("Cast", ["fault.over"], ["fault.over64"], to=onnx.TensorProto.INT64),
        helper.make_node("Mul", ["fault.over64", "fault.seven"], ["fault.index"]),
        helper.make_node("Gather", ["fault.table", "fault.index"], ["fault.zero"], axis=0),
    ]
    return inits, nodes


def main():
    src, dst, threshold = sys.argv[1], sys.argv[2], float(sys.argv[3])
    mode = sys.argv[4] if len(sys.argv) > 4 else "kp"
    m = onnx.load(src)
    g = m.graph
    if mode == "kp":
        out = g.output[0].name
        inner = out + "_inner"
        for node in g.node:
            node.output[:] = [inner if o == out else o for o in node.output]
        inits, nodes = fault_nodes("kp_source", 3, threshold)
        nodes.append(helper.make_node("Add", [inner, "fault.zero"], [out]))
    elif mode == "prior":
        concat = next(n for n in g.node if n.op_type == "Concat" and "P_rgb" in n.input)
        other = next(i for i in concat.input if i != "P_rgb")
        inits, nodes = fault_nodes("P_rgb", 4, threshold)
        nodes.append(helper.make_node("Add", [other, "fault.zero"], ["fault.other"]))
        concat.input[:] = ["fault.other" if i == other else i for i in concat.input]
    else:
        sys.exit("mode must be kp or prior")
    g.initializer.extend(inits)
    # The new nodes go where every value they read exists and before anything reads theirs.
    at = len(g.node) if mode == "kp" else list(g.node).index(concat)
    for k, node in enumerate(nodes):
        g.node.insert(at + k, node)
    onnx.checker.check_model(m)
    onnx.save(m, dst)


if __name__ == "__main__":
    main()
