#!/usr/bin/python3
"""Writes the models the ONNX editing tests read, into the directory given.

Each model is serialised by Debian's python3-onnx (protobuf), so these bytes are what a
standard writer produces. Besides the inputs, the script writes the expected results of edits
as python-onnx computes them from the same model ("<model>.<edit>.onnx"): the C++ editing layer
must reproduce them byte for byte.

  all_fields      a model touching every ModelProto and GraphProto field python-onnx 1.12 has:
                  metadata, two opset imports, functions, training info, sparse and external
                  initializers, subgraph attributes, value_info, doc strings
  cone            P_rgb -> Mul -> t; t + k -> y (value_info for t): the drop/keep edits
  gs_mixed        GridSample nodes, some of which qualify for the fast operator, with the
                  expected rewrite next to it
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

F = TensorProto.FLOAT
GSF_DOMAIN = "com.corvadyn"


def save(model, path):
    with open(path, "wb") as f:
        f.write(model.SerializeToString())


def all_fields():
    then_g = helper.make_graph([helper.make_node("Identity", ["a"], ["r"])], "then", [],
                               [helper.make_tensor_value_info("r", F, [2])])
    else_g = helper.make_graph([helper.make_node("Neg", ["a"], ["r2"])], "else", [],
                               [helper.make_tensor_value_info("r2", F, [2])])
    big = numpy_helper.from_array(np.arange(300, dtype=np.float32), "big")
    ext = TensorProto()
    ext.name = "ext"
    ext.data_type = F
    ext.dims.extend([4])
    ext.data_location = TensorProto.EXTERNAL
    for k, v in (("location", "weights.bin"), ("offset", "0"), ("length", "16")):
        e = ext.external_data.add()
        e.key, e.value = k, v
    i64 = helper.make_tensor("i64", TensorProto.INT64, [3], [1, -2, 3])
    strs = helper.make_tensor("strs", TensorProto.STRING, [2], [b"x", b"yz"])
    sparse = helper.make_sparse_tensor(
        helper.make_tensor("sv", F, [2], [1.0, 2.0]),
        helper.make_tensor("si", TensorProto.INT64, [2], [0, 3]), [4])
    nodes = [
        helper.make_node("Add", ["x", "big_slice"], ["a"], name="add", doc_string="adds"),
        helper.make_node("If", ["cond"], ["r"], name="if", then_branch=then_g,
                         else_branch=else_g),
        helper.make_node("Custom", ["a"], ["c"], name="custom", domain="org.example",
                         f=0.5, i=-7, s="text", floats=[1.0, -2.5], ints=[1, 2, 300],
                         strings=[b"p", b"q"], t=i64, neg=-1),
        helper.make_node("Slice", ["big", "st", "en"], ["big_slice"], name="slice"),
    ]
    g = helper.make_graph(
        nodes, "all_fields",
        [helper.make_tensor_value_info("x", F, [2]),
         helper.make_tensor_value_info("cond", TensorProto.BOOL, []),
         helper.make_tensor_value_info("P_rgb", F, ["N", 3, 4, 4])],
        [helper.make_tensor_value_info("r", F, [2]),
         helper.make_tensor_value_info("c", F, None)],
        [big, ext, i64, strs, numpy_helper.from_array(np.array([0], np.int64), "st"),
         numpy_helper.from_array(np.array([2], np.int64), "en")],
        doc_string="graph doc",
        value_info=[helper.make_tensor_value_info("a", F, [2])],
        sparse_initializer=[sparse])
    fn = helper.make_function("org.example", "Twice", ["v"], ["w"],
                              [helper.make_node("Add", ["v", "v"], ["w"])],
                              [helper.make_opsetid("", 17)])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17),
                                            helper.make_opsetid("org.example", 3)],
                          producer_name="le_core tests", producer_version="2",
                          functions=[fn])
    m.ir_version = 8
    m.domain = "org.example.models"
    m.model_version = 12345678901
    m.doc_string = "a model touching every field"
    helper.set_model_props(m, {"author": "tests", "purpose": "round trip"})
    ti = m.training_info.add()
    ti.initialization.CopyFrom(helper.make_graph([], "init", [], []))
    kv = ti.update_binding.add()
    kv.key, kv.value = "big", "big"
    return m


def cone():
    nodes = [helper.make_node("Mul", ["P_rgb", "two"], ["t"], name="cone_mul"),
             helper.make_node("Add", ["t", "k"], ["y"], name="add")]
    g = helper.make_graph(
        nodes, "cone",
        [helper.make_tensor_value_info("k", F, [1, 3, 8, 8]),
         helper.make_tensor_value_info("P_rgb", F, [1, 3, 8, 8])],
        [helper.make_tensor_value_info("y", F, [1, 3, 8, 8])],
        [numpy_helper.from_array(np.array(2.0, np.float32), "two")],
        value_info=[helper.make_tensor_value_info("t", F, [1, 3, 8, 8])])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)])
    m.ir_version = 8
    onnx.checker.check_model(m)
    return m


def edited(model, fn):
    m = onnx.ModelProto()
    m.CopyFrom(model)
    fn(m.graph)
    return m


def keep_inputs(graph, keep):
    kept = [i for i in graph.input if keep(i.name)]
    del graph.input[:]
    graph.input.extend(kept)


def drop_nodes(graph, mask):
    kept = [n for k, n in enumerate(graph.node) if not (k < len(mask) and mask[k])]
    del graph.node[:]
    graph.node.extend(kept)


# GridSample nodes of gs_mixed: (attributes, domain, qualifies)
GS_CASES = [
    (dict(mode="bilinear", padding_mode="border", align_corners=0), "", True),
    (dict(padding_mode="border", mode="linear"), "", True),
    (dict(align_corners=0, padding_mode="border", mode="bilinear", extra=3), "ai.onnx", True),
    (dict(mode="nearest", padding_mode="border"), "", False),
    (dict(mode="bilinear", padding_mode="zeros"), "", False),
    (dict(mode="bilinear", padding_mode="border", align_corners=1), "", False),
    (dict(padding_mode="border"), "", False),
    (dict(mode="bilinear"), "", False),
    (dict(mode="bilinear", padding_mode="border"), "com.other", False),
    (dict(mode="bicubic", padding_mode="border"), "", False),
]


def gs_mixed():
    nodes, outputs = [], []
    for k, (attrs, domain, _) in enumerate(GS_CASES):
        out = "y%d" % k
        nodes.append(helper.make_node("GridSample", ["x", "grid"], [out], name="gs%d" % k,
                                      domain=domain or None, **attrs))
        outputs.append(helper.make_tensor_value_info(out, F, [1, 2, 4, 4]))
    nodes.append(helper.make_node("GridSampleFast", ["x", "grid"], ["z"], name="other_fast",
                                  domain="org.other"))
    outputs.append(helper.make_tensor_value_info("z", F, [1, 2, 4, 4]))
    g = helper.make_graph(nodes, "gs_mixed",
                          [helper.make_tensor_value_info("x", F, [1, 2, 4, 4]),
                           helper.make_tensor_value_info("grid", F, [1, 4, 4, 2])], outputs)
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)])
    m.ir_version = 8
    return m


def gs_rewritten(model):
    m = onnx.ModelProto()
    m.CopyFrom(model)
    for n, (_, _, qualifies) in zip(m.graph.node, GS_CASES):
        if qualifies:
            n.op_type = "GridSampleFast"
            n.domain = GSF_DOMAIN
            del n.attribute[:]
    m.opset_import.append(helper.make_opsetid(GSF_DOMAIN, 1))
    return m


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    save(all_fields(), os.path.join(out, "all_fields.onnx"))
    c = cone()
    save(c, os.path.join(out, "cone.onnx"))
    save(edited(c, lambda g: keep_inputs(g, lambda n: n != "P_rgb")),
         os.path.join(out, "cone.drop_prgb.onnx"))
    save(edited(c, lambda g: keep_inputs(g, lambda n: n == "P_rgb")),
         os.path.join(out, "cone.keep_prgb.onnx"))
    save(edited(c, lambda g: keep_inputs(g, lambda n: False)),
         os.path.join(out, "cone.no_inputs.onnx"))
    save(edited(c, lambda g: g.ClearField("output")), os.path.join(out, "cone.no_outputs.onnx"))
    save(edited(c, lambda g: drop_nodes(g, [1, 0])), os.path.join(out, "cone.drop_node0.onnx"))
    save(edited(c, lambda g: drop_nodes(g, [0, 1])), os.path.join(out, "cone.drop_node1.onnx"))
    g = gs_mixed()
    save(g, os.path.join(out, "gs_mixed.onnx"))
    save(gs_rewritten(g), os.path.join(out, "gs_mixed.rewritten.onnx"))
    with open(os.path.join(out, "gs_mixed.count"), "w") as f:
        f.write("%d\n" % sum(1 for c in GS_CASES if c[2]))
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
