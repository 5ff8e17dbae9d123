#!/usr/bin/python3
"""Models that make the utterance session's audio-to-motion engines fail, from the demo kit.

usage: make_engine_fault_models.py KIT_DIR OUT_DIR

  w2v_wrong_names.onnx   a speech encoder by shape, not by name (input "audio", output "emb")
  w2v_short_input.onnx   the right names, a 1 s input window instead of 8 s
  w2v_wrong_output.onnx  the right names and symbolic shapes, but it returns 12 x 200 x 10:
                         nothing refuses it before it runs
  w2v_fails_on_sound.onnx the kit's speech encoder, failing once its (normalised) window holds
                         anything but silence
  motion_fails_on_sound/ the kit's motion directory with a speech-feature network that fails
                         once its spectrogram holds anything but silence
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

F = TensorProto.FLOAT


def save(model, path):
    onnx.checker.check_model(model)
    tmp = path + ".part"
    onnx.save(model, tmp)
    os.replace(tmp, path)


def plain(name, inp, in_shape, out, out_shape, nodes, inits):
    g = helper.make_graph(nodes, name, [helper.make_tensor_value_info(inp, F, in_shape)],
                          [helper.make_tensor_value_info(out, F, out_shape)], inits)
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)])


def scaled(name, inp, in_shape, out, out_shape, count, target):
    """out = Reshape(first `count` values of inp, target). The target shape is computed from the
    input at run time (plus zero), so no shape inference can see it before the model runs."""
    inits = [numpy_helper.from_array(np.array(v, dtype=np.int64), n) for n, v in
             [("flat", [-1]), ("start", [0]), ("stop", [count]), ("axis", [0]),
              ("target", target)]]
    inits.append(numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero"))
    nodes = [helper.make_node("Reshape", [inp, "flat"], ["x1"]),
             helper.make_node("Slice", ["x1", "start", "stop", "axis"], ["x2"]),
             helper.make_node("ReduceMax", [inp], ["m"], keepdims=0),
             helper.make_node("Mul", ["m", "zero"], ["m0"]),
             helper.make_node("Cast", ["m0"], ["m0i"], to=TensorProto.INT64),
             helper.make_node("Add", ["target", "m0i"], ["shape"]),
             helper.make_node("Reshape", ["x2", "shape"], [out])]
    return plain(name, inp, in_shape, out, out_shape, nodes, inits)


def fail_above(path, threshold, use_abs):
    """The model at `path` with a guard on its first input: when max(x) (or max |x|) exceeds
    `threshold`, a Reshape to a shape one larger in every dimension makes the run fail."""
    m = onnx.load(path)
    g = m.graph
    x = g.input[0].name
    guarded = x + "__guarded"
    for node in g.node:
        for i, name in enumerate(node.input):
            if name == x:
                node.input[i] = guarded
    thr = numpy_helper.from_array(np.array(threshold, dtype=np.float32), "guard.threshold")
    guard = []
    src = x
    if use_abs:
        guard.append(helper.make_node("Abs", [x], ["guard.abs"]))
        src = "guard.abs"
    guard += [
        helper.make_node("ReduceMax", [src], ["guard.max"], keepdims=0),
        helper.make_node("Greater", ["guard.max", "guard.threshold"], ["guard.bad"]),
        helper.make_node("Cast", ["guard.bad"], ["guard.step"], to=TensorProto.INT64),
        helper.make_node("Shape", [x], ["guard.shape"]),
        helper.make_node("Add", ["guard.shape", "guard.step"], ["guard.to"]),
        helper.make_node("Reshape", [x, "guard.to"], [guarded]),
    ]
    nodes = guard + list(g.node)
    del g.node[:]
    g.node.extend(nodes)
    g.initializer.append(thr)
    return m


def main():
    kit, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    n = 12 * 200 * 10
    save(scaled("not_w2v", "audio", [1, 128000], "emb", [12, 200, 768], 12 * 200 * 768,
                [12, 200, 768]), os.path.join(out, "w2v_wrong_names.onnx"))
    # A 1 s window: its output is the kit's shape (the input repeated), its input is not.
    m = plain("short_w2v", "input_values", [1, 16000], "audio_emb", [12, 200, 768],
              [helper.make_node("ReduceMean", ["input_values"], ["mean"], keepdims=1),
               helper.make_node("Expand", ["mean", "target"], ["audio_emb"])],
              [numpy_helper.from_array(np.array([12, 200, 768], dtype=np.int64), "target")])
    save(m, os.path.join(out, "w2v_short_input.onnx"))
    save(scaled("wrong_w2v", "input_values", [1, "samples"], "audio_emb", ["g", "t", "c"], n,
                [12, 200, 10]), os.path.join(out, "w2v_wrong_output.onnx"))
    save(fail_above(os.path.join(kit, "a2x", "w2v.onnx"), 0.5, True),
         os.path.join(out, "w2v_fails_on_sound.onnx"))

    motion = os.path.join(out, "motion_fails_on_sound")
    os.makedirs(motion, exist_ok=True)
    src = os.path.join(kit, "motion")
    for name in os.listdir(src):
        dst = os.path.join(motion, name)
        if name == "hubert_student.onnx" or os.path.lexists(dst):
            continue
        os.symlink(os.path.join(src, name), dst)
    # Silence is ln(1e-8) ~ -18.4 in every band (and the engine's warm-up feeds zeros); speech
    # lifts its loudest bands well above 2.
    save(fail_above(os.path.join(src, "hubert_student.onnx"), 2.0, False),
         os.path.join(motion, "hubert_student.onnx"))


if __name__ == "__main__":
    main()
