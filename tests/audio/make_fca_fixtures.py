"""Small FCA engine models for the tests, each group and slot of the encoder made distinct.

  fca_enc.onnx        input_values [1, 128000] -> audio_emb [12, 200, 768]:
                      emb[g, s, c] = rms[s] V[g, c] + mean[s] U[g, c] + 0.05 P[s, c], where rms
                      and mean are the RMS and mean of the window's samples of frame s and V, U,
                      P are fixed random tables (so a wrong group, slot or window shows).
  fca_dec.onnx        cond [1, 5376], prev [1, 63], h [1, 1, 384] -> m [1, 63], hn [1, 1, 384]:
                      z = tanh(cond Wc + prev Wp + h Wh + b), m = z Wm, hn = tanh(z Wn + h / 2),
                      with weights small enough that the recurrence does not amplify rounding.
  fca_enc_short.onnx  audio_emb of 12 x 100 x 768 values (refused at run time).
  fca_enc_nan.onnx    audio_emb of NaN (refused at run time).
  fca_dec_names.onnx  fca_dec with its outputs named "m2" and "hn2" (fails at run time).
  garbage.onnx        bytes that are not a model.
Usage: make_fca_fixtures.py OUTDIR
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

F = TensorProto.FLOAT
HID = 16


class G:
    def __init__(self):
        self.nodes, self.inits, self.inputs, self.outputs = [], [], [], []
        self.n = 0

    def const(self, arr, dtype=np.float32):
        self.n += 1
        name = "c%d" % self.n
        self.inits.append(numpy_helper.from_array(np.asarray(arr, dtype=dtype), name))
        return name

    def i64(self, vals):
        return self.const(np.array(vals, dtype=np.int64), np.int64)

    def op(self, kind, ins, out=None, **attrs):
        self.n += 1
        out = out or "t%d" % self.n
        self.nodes.append(helper.make_node(kind, ins, [out], **attrs))
        return out

    def save(self, path, name):
        graph = helper.make_graph(self.nodes, name, self.inputs, self.outputs, self.inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
        model.ir_version = 8
        onnx.checker.check_model(model)
        onnx.save(model, path)


def encoder(path, rng, slots=200, nan=False):
    g = G()
    g.inputs.append(helper.make_tensor_value_info("input_values", F, [1, 128000]))
    g.outputs.append(helper.make_tensor_value_info("audio_emb", F, [12, slots, 768]))
    fr = g.op("Reshape", ["input_values", g.i64([slots, 128000 // slots])])
    mean = g.op("ReduceMean", [fr], axes=[1], keepdims=1)  # [slots, 1]
    rms = g.op("Sqrt", [g.op("ReduceMean", [g.op("Mul", [fr, fr])], axes=[1], keepdims=1)])
    V = rng.standard_normal((12, 1, 768)) * 0.3
    U = rng.standard_normal((12, 1, 768)) * 0.3
    P = rng.standard_normal((slots, 768)) * 0.05
    a = g.op("Mul", [rms, g.const(V)])  # [12, slots, 768]
    b = g.op("Mul", [mean, g.const(U)])
    emb = g.op("Add", [g.op("Add", [a, b]), g.const(P)])
    if nan:
        emb = g.op("Sqrt", [g.op("Sub", [g.op("Mul", [emb, g.const(0.0)]), g.const(1.0)])])
    g.op("Identity", [emb], out="audio_emb")
    g.save(path, "fca_enc")


def decoder(path, rng, names=("m", "hn")):
    g = G()
    g.inputs += [helper.make_tensor_value_info("cond", F, [1, 5376]),
                 helper.make_tensor_value_info("prev", F, [1, 63]),
                 helper.make_tensor_value_info("h", F, [1, 1, 384])]
    g.outputs += [helper.make_tensor_value_info(names[0], F, [1, 63]),
                  helper.make_tensor_value_info(names[1], F, [1, 1, 384])]
    hf = g.op("Reshape", ["h", g.i64([1, 384])])
    zc = g.op("MatMul", ["cond", g.const(rng.standard_normal((5376, HID)) / np.sqrt(5376.0))])
    zp = g.op("MatMul", ["prev", g.const(rng.standard_normal((63, HID)) * 0.05)])
    zh = g.op("MatMul", [hf, g.const(rng.standard_normal((384, HID)) * 0.01)])
    z = g.op("Tanh", [g.op("Add", [g.op("Add", [zc, zp]),
                                   g.op("Add", [zh, g.const(rng.standard_normal(HID) * 0.1)])])])
    g.op("MatMul", [z, g.const(rng.standard_normal((HID, 63)) * 0.05)], out=names[0])
    hn = g.op("Tanh", [g.op("Add", [g.op("MatMul", [z, g.const(rng.standard_normal((HID, 384)) * 0.3)]),
                                    g.op("Mul", [hf, g.const(0.5)])])])
    g.op("Reshape", [hn, g.i64([1, 1, 384])], out=names[1])
    g.save(path, "fca_dec")


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    encoder(os.path.join(out, "fca_enc.onnx"), np.random.default_rng(11))
    encoder(os.path.join(out, "fca_enc_short.onnx"), np.random.default_rng(11), slots=100)
    encoder(os.path.join(out, "fca_enc_nan.onnx"), np.random.default_rng(11), nan=True)
    decoder(os.path.join(out, "fca_dec.onnx"), np.random.default_rng(12))
    decoder(os.path.join(out, "fca_dec_names.onnx"), np.random.default_rng(12), ("m2", "hn2"))
    with open(os.path.join(out, "garbage.onnx"), "wb") as f:
        f.write(b"this is not an onnx model\n" * 8)
    open(os.path.join(out, "stamp"), "w").close()


if __name__ == "__main__":
    main()
