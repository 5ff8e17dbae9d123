"""Tiny speech encoders and A2X motion directories for the audio tests.

Every network is small and transparent so the tests can recompute what the engine must see:
  legacy w2v     input_values [1, 128000] -> audio_emb [12, 200, 768]; per slot s, channel 0 = s,
                 channel 1 = mean and channel 2 = RMS of the window's samples of frame s.
  window trunk   input_values [1, 32000] -> half [1, 640, LT=400]; per step t, channel 0 = t,
                 channel 1 = mean and channel 2 = RMS of samples [80 t, 80 t + 80).
  window head    x [8, 640] -> emb [8, 9216]: channels 0-2 copied, zeros elsewhere.
  encoder        channel k < 3 of output row t = sum over the attention band of feature
                 channel k (group 0), plus pos_window[t]; optional "wn" = channel 1.
  decoder        m = 0.5 prev + ctx Wc + h Wh, h_out = 0.5 h + ctx (a2x_bad_dec: m is [63]).
Usage: make_a2x_fixtures.py OUTDIR
"""

import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

F = TensorProto.FLOAT
F16 = TensorProto.FLOAT16
H = 8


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


def stats(g, x, frames, width):
    """[frames] mean and RMS of x reshaped to [frames, width]."""
    fr = g.op("Reshape", [x, g.i64([frames, width])])
    mean = g.op("ReduceMean", [fr], axes=[1], keepdims=1)
    rms = g.op("Sqrt", [g.op("ReduceMean", [g.op("Mul", [fr, fr])], axes=[1], keepdims=1)])
    return mean, rms


def legacy_encoder(path):
    g = G()
    g.inputs.append(helper.make_tensor_value_info("input_values", F, [1, 128000]))
    g.outputs.append(helper.make_tensor_value_info("audio_emb", F, [12, 200, 768]))
    mean, rms = stats(g, "input_values", 200, 640)
    slot = g.const(np.arange(200, dtype=np.float32)[:, None])
    three = g.op("Concat", [slot, mean, rms], axis=1)  # [200, 3]
    row = g.op("Pad", [three, g.i64([0, 0, 0, 765])])  # [200, 768]
    g.op("Expand", [row, g.i64([12, 200, 768])], out="audio_emb")
    g.save(path, "w2v")


def window_trunk(path, symbolic=False):
    """With symbolic=True the input length is left open, so the time axis of the output (LT)
    is only known once the model runs."""
    g = G()
    g.inputs.append(helper.make_tensor_value_info("input_values", F,
                                                  [1, "N" if symbolic else 32000]))
    g.outputs.append(helper.make_tensor_value_info("trunk_out", F16,
                                                   [1, 640, "LT" if symbolic else 400]))
    mean, rms = stats(g, "input_values", -1, 80)  # [LT, 1] each
    ones = g.op("Add", [g.op("Mul", [mean, g.const(0.0)]), g.const(1.0)])
    step = g.op("Sub", [g.op("CumSum", [ones, g.i64(0)]), g.const(1.0)])
    three = g.op("Concat", [step, mean, rms], axis=1)  # [LT, 3]
    ct = g.op("Transpose", [three], perm=[1, 0])  # [3, LT]
    full = g.op("Pad", [ct, g.i64([0, 0, 637, 0])])  # [640, LT]
    r = g.op("Unsqueeze", [full, g.i64([0])])
    g.op("Cast", [r], out="trunk_out", to=F16)
    g.save(path, "trunk")


def window_head(path):
    g = G()
    g.inputs.append(helper.make_tensor_value_info("x", F, [8, 640]))
    g.outputs.append(helper.make_tensor_value_info("emb", F, [8, 9216]))
    s = g.op("Slice", ["x", g.i64([0]), g.i64([3]), g.i64([1])])
    g.op("Pad", [s, g.i64([0, 0, 0, 9213])], out="emb")
    g.save(path, "head")


def a2x_encoder(path, with_wn):
    g = G()
    g.inputs += [helper.make_tensor_value_info("feat", F, [1, "T", 12, 768]),
                 helper.make_tensor_value_info("pos_window", F, [1, "T", H]),
                 helper.make_tensor_value_info("attn", F, [1, 1, "T", "T"])]
    g.outputs.append(helper.make_tensor_value_info("enc", F, [1, "T", H]))
    if with_wn:
        g.outputs.append(helper.make_tensor_value_info("wn", F, [1, "T"]))
    f0 = g.op("Slice", ["feat", g.i64([0, 0]), g.i64([1, 3]), g.i64([2, 3])])  # [1, T, 1, 3]
    f0 = g.op("Reshape", [f0, g.i64([1, -1, 3])])
    band = g.op("Squeeze", [g.op("Exp", ["attn"]), g.i64([1])])  # [1, T, T] of 0/1
    mix = g.op("MatMul", [band, f0])  # [1, T, 3]
    mixh = g.op("Pad", [mix, g.i64([0, 0, 0, 0, 0, H - 3])])
    g.op("Add", [mixh, "pos_window"], out="enc")
    if with_wn:
        m1 = g.op("Slice", [mix, g.i64([1]), g.i64([2]), g.i64([2])])
        g.op("Squeeze", [m1, g.i64([2])], out="wn")
    g.save(path, "enc")


def a2x_decoder(path, rng, flat_m=False):
    g = G()
    g.inputs += [helper.make_tensor_value_info("ctx_t", F, [1, H]),
                 helper.make_tensor_value_info("prev", F, [1, 63]),
                 helper.make_tensor_value_info("h", F, [1, 1, H])]
    g.outputs += [helper.make_tensor_value_info("m", F, [63] if flat_m else [1, 63]),
                  helper.make_tensor_value_info("h_out", F, [1, 1, H])]
    wc = g.const(rng.standard_normal((H, 63)) * 0.1)
    wh = g.const(rng.standard_normal((H, 63)) * 0.1)
    hf = g.op("Reshape", ["h", g.i64([1, H])])
    m = g.op("Add", [g.op("Mul", ["prev", g.const(0.5)]), g.op("MatMul", ["ctx_t", wc])])
    m = g.op("Add", [m, g.op("MatMul", [hf, wh])], out=None if flat_m else "m")
    if flat_m:
        g.op("Reshape", [m, g.i64([63])], out="m")
    hn = g.op("Add", [g.op("Mul", [hf, g.const(0.5)]), "ctx_t"])
    g.op("Reshape", [hn, g.i64([1, 1, H])], out="h_out")
    g.save(path, "dec")


def gelu_f16(path):
    """The erf form of Gelu in float16, which the runtime's level-2 fusion may turn into a
    com.microsoft.Gelu node."""
    g = G()
    g.inputs.append(helper.make_tensor_value_info("x", F16, [1, 16]))
    g.outputs.append(helper.make_tensor_value_info("y", F16, [1, 16]))
    d = g.op("Div", ["x", g.const(np.float16(1.4142135), np.float16)])
    e = g.op("Add", [g.op("Erf", [d]), g.const(np.float16(1.0), np.float16)])
    g.op("Mul", [g.op("Mul", ["x", e]), g.const(np.float16(0.5), np.float16)], out="y")
    g.save(path, "gelu")


def write_raw(path, arr):
    np.asarray(arr, dtype="<f4").tofile(path)


def a2x_dir(d, rng, meta, nt=5, pos_rows=16, with_wn=False, flat_m=False):
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "a2x_meta.json"), "w") as f:
        f.write(meta if isinstance(meta, str) else json.dumps(meta))
    pos = rng.standard_normal((pos_rows, H)).astype(np.float32) * 0.01
    pos[:, 0:3] = 0.0
    pos[:, 3] = np.arange(pos_rows)  # the row number, so tests can read which row was used
    write_raw(os.path.join(d, "a2x_pos.f32"), pos)
    j = np.arange(63, dtype=np.float32)
    write_raw(os.path.join(d, "a2x_norm.f32"), np.concatenate([0.01 * j, 1.0 + 0.01 * j]))
    target = np.arange(nt, dtype=np.float32)[:, None] * 1000.0 + j[None, :]
    write_raw(os.path.join(d, "xs_target.bin"), target)
    a2x_encoder(os.path.join(d, "a2x_enc_stream.onnx"), with_wn)
    a2x_decoder(os.path.join(d, "a2x_dec.onnx"), np.random.default_rng(7), flat_m)


def main():
    out = sys.argv[1]
    rng = np.random.default_rng(3)
    for sub in ("legacy", "window", "window32", "window_lt", "other"):
        os.makedirs(os.path.join(out, sub), exist_ok=True)
    legacy_encoder(os.path.join(out, "legacy", "w2v.onnx"))
    legacy_encoder(os.path.join(out, "other", "w2v.onnx"))
    legacy_encoder(os.path.join(out, "window", "w2v.onnx"))
    window_trunk(os.path.join(out, "window", "audio_encoder_fp16_window_trunk.onnx"))
    window_head(os.path.join(out, "window", "audio_encoder_fp16_window_head.onnx"))
    legacy_encoder(os.path.join(out, "window32", "w2v.onnx"))
    window_trunk(os.path.join(out, "window32", "w2v_trunk32.onnx"))
    window_head(os.path.join(out, "window32", "w2v_head32.onnx"))
    legacy_encoder(os.path.join(out, "window_lt", "w2v.onnx"))
    window_trunk(os.path.join(out, "window_lt", "audio_encoder_fp16_window_trunk.onnx"), True)
    window_head(os.path.join(out, "window_lt", "audio_encoder_fp16_window_head.onnx"))

    base = {"h": H, "window": 1, "left": 2, "layers": 2, "silence_prime": 0, "width": False}
    a2x_dir(os.path.join(out, "a2x"), rng, base)
    a2x_dir(os.path.join(out, "a2x_wn"), rng, dict(base, width=True), with_wn=True)
    a2x_dir(os.path.join(out, "a2x_width_warn"), rng, dict(base, width=True))
    a2x_dir(os.path.join(out, "a2x_nt1"), rng, base, nt=1)
    a2x_dir(os.path.join(out, "a2x_ahead0"), rng, dict(base, window=0))
    a2x_dir(os.path.join(out, "a2x_prime"), rng, dict(base, silence_prime=5))
    # A decoder whose "m" is [63], not [1, 63]: every decoder run fails.
    a2x_dir(os.path.join(out, "a2x_bad_dec"), rng, dict(base, silence_prime=3), flat_m=True)
    a2x_dir(os.path.join(out, "a2x_no_left"), rng,
            '{"h": 8, "window": 1, "layers": 2}')
    gelu_f16(os.path.join(out, "gelu_f16.onnx"))
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
