#!/usr/bin/python3
"""Writes unused_initializer.onnx into the directory given: y = Identity(x) with one
initializer no node reads. ONNX Runtime removes it while optimising the graph and says so at
warning level, which is how the log test sees the runtime's own lines arrive."""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
graph = helper.make_graph(
    [helper.make_node("Identity", ["x"], ["y"])],
    "unused_initializer",
    [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
    [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])],
    [numpy_helper.from_array(np.zeros(4, dtype=np.float32), "unused_weight")],
)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
model.ir_version = 8
onnx.save(model, os.path.join(out, "unused_initializer.onnx"))
