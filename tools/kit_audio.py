"""Speech clips and the procedural audio-to-motion networks of the demo kit.

Every speech network measures loudness: the speech encoders turn the RMS of each 40 ms frame
(of the window they normalise) into a fixed feature direction, and the decoders map the
loudness they read back along that direction to an opening of the lip keypoints (upper lip up a
little, lower lip down more), closing in silence.
"""

import os
import shutil
import subprocess
import tempfile
import wave

import numpy as np

from kit_onnx import F16, Graph
import kit_scene

H_A2X = 64  # hidden width of the A2X encoder and decoder
POS_ROWS = 256  # positional rows of the A2X encoder
FCA_STATE = 384

# Lip direction over the 63 keypoint values: y of the upper lip up, y of the lower lip down.
LIPDIR = np.zeros(63, dtype=np.float32)
for _k in kit_scene.LIP_UPPER:
    LIPDIR[3 * _k + 1] = -0.45
for _k in kit_scene.LIP_LOWER:
    LIPDIR[3 * _k + 1] = 1.0


def feature_direction(rng, n):
    v = rng.standard_normal(n)
    v /= np.linalg.norm(v)
    return v.astype(np.float32)


class Directions:
    """The fixed feature directions shared by encoders and decoders (seeded)."""

    def __init__(self, rng):
        self.v768 = feature_direction(rng, 768)
        self.v1024 = feature_direction(rng, 1024)
        t = rng.standard_normal(640).astype(np.float32) * 0.3
        t[0] = 1.0  # channel 0 of the trunk output is the frame RMS itself
        self.trunk = t
        self.u_h = np.zeros(H_A2X, dtype=np.float32)
        self.u_h[0] = 1.0
        self.u_fca = np.zeros(FCA_STATE, dtype=np.float32)
        self.u_fca[0] = 1.0


# ------------------------------------------------------------------------- speech encoders

def legacy_encoder(d):
    """input_values [1, 128000] -> audio_emb [12, 200, 768]: frame RMS times v768, all groups."""
    g = Graph("w2v")
    x = g.input("input_values", [1, 128000])
    g.output("audio_emb", [12, 200, 768])
    sq = g.op("Mul", [x, x])
    fr = g.op("Reshape", [sq, g.i64("frames", [1, 200, 640])])
    rms = g.op("Sqrt", [g.op("ReduceMean", [fr], axes=[2], keepdims=1)])  # [1, 200, 1]
    v = np.tile(d.v768[None, None, :], (12, 1, 1))
    g.op("Mul", [rms, g.const("emb.direction", v)], out="audio_emb")
    return g.model("le_core demo kit speech encoder (8 s window, frame loudness)")


def window_trunk(d):
    """input_values [1, 32000] -> half [1, 640, 400]: RMS over [80 t, 80 t + 640) per step t."""
    g = Graph("w2v_trunk")
    x = g.input("input_values", [1, 32000])
    g.output("trunk_out", [1, 640, 400], F16)
    sq = g.op("Mul", [x, x])
    hops = g.op("Reshape", [sq, g.i64("hops", [1, 1, 400, 80])])
    e = g.op("ReduceMean", [hops], axes=[3], keepdims=0)  # [1, 1, 400]
    pad = g.op("Pad", [e, g.i64("pads", [0, 0, 0, 0, 0, 7])])
    avg = g.op("AveragePool", [pad], kernel_shape=[8], strides=[1])  # [1, 1, 400]
    rms = g.op("Sqrt", [avg])
    feat = g.op("Mul", [rms, g.const("trunk.direction", d.trunk[None, :, None])])
    g.op("Cast", [feat], out="trunk_out", to=F16)
    return g.model("le_core demo kit short-window trunk (2 s window, step loudness)")


def window_head(d):
    """x [8, 640] -> emb [8, 9216]: channel 0 (the RMS) times v768 in each of the 12 groups."""
    g = Graph("w2v_head")
    x = g.input("x", [8, 640])
    g.output("emb", [8, 9216])
    r = g.op("Slice", [x, g.i64("s0", [0]), g.i64("s1", [1]), g.i64("ax1", [1])])
    g.op("Mul", [r, g.const("emb.direction", np.tile(d.v768, 12)[None, :])], out="emb")
    return g.model("le_core demo kit short-window head")


# ------------------------------------------------------------------------- A2X engine

def a2x_encoder(d, with_wn):
    """feat [1, T, 12, 768], pos_window [1, T, h], attn [1, 1, T, T] -> enc [1, T, h] (+ wn).

    Loudness = group 0 of each feature row along v768, averaged over the attention band
    (softmax of the mask), written to channel 0; the positional rows (zero in channel 0) are
    added."""
    g = Graph("a2x_enc")
    feat = g.input("feat", [1, "T", 12, 768])
    pos = g.input("pos_window", [1, "T", H_A2X])
    attn = g.input("attn", [1, 1, "T", "T"])
    g.output("enc", [1, "T", H_A2X])
    if with_wn:
        g.output("wn", [1, "T"])
    f0 = g.op("Slice", [feat, g.i64("s0", [0]), g.i64("s1", [1]), g.i64("ax2", [2])])
    f0 = g.op("Reshape", [f0, g.i64("rows", [1, -1, 768])])
    e = g.op("MatMul", [f0, g.const("enc.direction", d.v768[:, None])])  # [1, T, 1]
    a = g.op("Softmax", [attn], axis=-1)
    a = g.op("Squeeze", [a, g.i64("sq1", [1])])  # [1, T, T]
    sm = g.op("MatMul", [a, e])  # [1, T, 1]
    g.op("Add", [g.op("Mul", [sm, g.const("enc.u", d.u_h[None, None, :])]), pos], out="enc")
    if with_wn:
        g.op("Squeeze", [sm, g.i64("sq2", [2])], out="wn")
    return g.model("le_core demo kit A2X encoder%s" % (" with width output" if with_wn else ""))


def a2x_decoder(d):
    """ctx_t [1, h], prev [1, 63], h [1, 1, h] -> m [1, 63], h_out [1, 1, h].

    State channel 0 is a leaky average of the loudness; m opens the lips with it."""
    g = Graph("a2x_dec")
    ctx = g.input("ctx_t", [1, H_A2X])
    prev = g.input("prev", [1, 63])
    h = g.input("h", [1, 1, H_A2X])
    g.output("m", [1, 63])
    g.output("h_out", [1, 1, H_A2X])
    ax1 = g.i64("ax1", [1])
    s0 = g.i64("s0", [0])
    s1 = g.i64("s1", [1])
    loud = g.op("Slice", [ctx, s0, s1, ax1])  # [1, 1]
    hs = g.op("Reshape", [h, g.i64("flat", [1, H_A2X])])
    old = g.op("Slice", [hs, s0, s1, ax1])
    s = g.op("Add", [g.op("Mul", [old, g.const("k_old", 0.45)]),
                     g.op("Mul", [loud, g.const("k_new", 0.55)])])
    hn = g.op("Mul", [s, g.const("dec.u", d.u_h[None, :])])
    g.op("Reshape", [hn, g.i64("state", [1, 1, H_A2X])], out="h_out")
    opening = g.op("Clip", [g.op("Sub", [s, g.const("floor", 0.12)]), g.const("lo", 0.0),
                            g.const("hi", 1.6)])
    g.op("Add", [g.op("Mul", [prev, g.const("k_prev", 0.25)]),
                 g.op("Mul", [opening, g.const("dec.lipdir", 0.75 * LIPDIR[None, :])])], out="m")
    return g.model("le_core demo kit A2X decoder")


def a2x_pos():
    i = np.arange(POS_ROWS, dtype=np.float64)[:, None]
    j = np.arange(H_A2X, dtype=np.float64)[None, :]
    p = 0.05 * np.sin(i / (10000.0 ** (j / H_A2X)) + j)
    p[:, 0] = 0.0  # channel 0 carries the loudness
    return p.astype(np.float32)


def a2x_norm():
    mean = np.zeros(63, dtype=np.float32)
    std = np.full(63, 0.045, dtype=np.float32)
    return np.concatenate([mean, std])


# ------------------------------------------------------------------------- FCA engine

def fca_decoder(d):
    """cond [1, 5376], prev [1, 63], h [1, 1, 384] -> m [1, 63], hn [1, 1, 384].

    The conditioning rows are voiced-mean-normalised features: their projection on v768 is the
    loudness above the clip's voiced average. Frames 0 and +1 of the context drive the mouth."""
    g = Graph("fca")
    cond = g.input("cond", [1, 5376])
    prev = g.input("prev", [1, 63])
    h = g.input("h", [1, 1, FCA_STATE])
    g.output("m", [1, 63])
    g.output("hn", [1, 1, FCA_STATE])
    c = g.op("Reshape", [cond, g.i64("ctx", [1, 7, 768])])
    p = g.op("MatMul", [c, g.const("fca.direction", d.v768[:, None])])  # [1, 7, 1]
    cur = g.op("Slice", [p, g.i64("c1", [1]), g.i64("c3", [3]), g.i64("ax1", [1])])
    loud = g.op("ReduceMean", [cur], axes=[1, 2], keepdims=0)  # [1]
    loud = g.op("Reshape", [loud, g.i64("one", [1, 1])])
    opening = g.op("Clip", [g.op("Add", [loud, g.const("bias", 0.55)]), g.const("lo", 0.0),
                            g.const("hi", 1.6)])
    hs = g.op("Reshape", [h, g.i64("flat", [1, FCA_STATE])])
    old = g.op("Slice", [hs, g.i64("s0", [0]), g.i64("s1", [1]), g.i64("ax1b", [1])])
    s = g.op("Add", [g.op("Mul", [old, g.const("k_old", 0.4)]),
                     g.op("Mul", [opening, g.const("k_new", 0.6)])])
    hn = g.op("Mul", [s, g.const("fca.u", d.u_fca[None, :])])
    g.op("Reshape", [hn, g.i64("state", [1, 1, FCA_STATE])], out="hn")
    g.op("Add", [g.op("Mul", [prev, g.const("k_prev", 0.2)]),
                 g.op("Mul", [s, g.const("fca.lipdir", 0.8 * 0.045 * LIPDIR[None, :])])],
         out="m")
    return g.model("le_core demo kit FCA decoder")


# ------------------------------------------------------------------------- motion engine

MEL_BANDS = 80
N_EMO = 4
LIP_CODE_GAIN = 0.035


def stft_window():
    n = np.arange(512, dtype=np.float64)
    return (0.5 - 0.5 * np.cos(2.0 * np.pi * n / 512.0)).astype(np.float32)


def mel_matrix():
    """257 x 80 triangular mel filters over 0-8000 Hz, bin-major."""
    def hz2mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)

    def mel2hz(m):
        return 700.0 * (10.0 ** (m / 2595.0) - 1.0)

    freqs = np.arange(257) * 16000.0 / 512.0
    edges = mel2hz(np.linspace(hz2mel(0.0), hz2mel(8000.0), MEL_BANDS + 2))
    m = np.zeros((257, MEL_BANDS), dtype=np.float64)
    for b in range(MEL_BANDS):
        lo, c, hi = edges[b], edges[b + 1], edges[b + 2]
        up = (freqs - lo) / max(c - lo, 1e-9)
        dn = (hi - freqs) / max(hi - c, 1e-9)
        m[:, b] = np.clip(np.minimum(up, dn), 0.0, None)
    return m.astype(np.float32)


# Log-mel loudness mapping of the student: g = clip((mean_b logmel + MEL_OFFSET) / MEL_SCALE).
MEL_OFFSET = 4.5
MEL_SCALE = 3.0


def hubert_student(d):
    """mel [1, 80, 21] -> feat [1, 20, 1024]: band-mean log-mel loudness of neighbouring mel
    frames along v1024."""
    g = Graph("hubert")
    mel = g.input("mel", [1, MEL_BANDS, 21])
    g.output("feat", [1, 20, 1024])
    L = g.op("ReduceMean", [mel], axes=[1], keepdims=1)  # [1, 1, 21]
    loud = g.op("Clip", [g.op("Mul", [g.op("Add", [L, g.const("offset", MEL_OFFSET)]),
                                       g.const("scale", 1.0 / MEL_SCALE)]),
                         g.const("lo", 0.0), g.const("hi", 2.0)])
    ax2 = g.i64("ax2", [2])
    a = g.op("Slice", [loud, g.i64("a0", [0]), g.i64("a1", [20]), ax2])
    b = g.op("Slice", [loud, g.i64("b0", [1]), g.i64("b1", [21]), ax2])
    pair = g.op("Mul", [g.op("Add", [a, b]), g.const("half", 0.5)])  # [1, 1, 20]
    pT = g.op("Transpose", [pair], perm=[0, 2, 1])  # [1, 20, 1]
    g.op("Mul", [pT, g.const("feat.direction", d.v1024[None, None, :])], out="feat")
    return g.model("le_core demo kit hubert student (log-mel loudness)")


def lmdm(d):
    """kp_cond [1, 265], aud_cond [1, 80, 1103] -> pred [1, 80, 265]: the conditioning code with
    the lip y values of the expression opened by each frame's loudness."""
    g = Graph("lmdm")
    kp = g.input("kp_cond", [1, 265])
    aud = g.input("aud_cond", [1, 80, 1103])
    g.output("pred", [1, 80, 265])
    a = g.op("Slice", [aud, g.i64("s0", [0]), g.i64("s1", [1024]), g.i64("ax2", [2])])
    loud = g.op("MatMul", [a, g.const("lmdm.direction", d.v1024[:, None])])  # [1, 80, 1]
    lip = np.zeros(265, dtype=np.float32)
    lip[202:265] = LIP_CODE_GAIN * LIPDIR
    opening = g.op("Mul", [loud, g.const("lmdm.lip", lip[None, None, :])])
    base = g.op("Unsqueeze", [kp, g.i64("u1", [1])])  # [1, 1, 265]
    g.op("Add", [base, opening], out="pred")
    return g.model("le_core demo kit latent motion network")


def stitch():
    """x_s [1, 63], x_d [1, 63] -> y [1, 63] = x_d + 0.1 (x_d - x_s)."""
    g = Graph("stitch")
    xs = g.input("x_s", [1, 63])
    xd = g.input("x_d", [1, 63])
    g.output("y", [1, 63])
    diff = g.op("Sub", [xd, xs])
    g.op("Add", [xd, g.op("Mul", [diff, g.const("gain", 0.1)])], out="y")
    return g.model("le_core demo kit stitching network")


def keypoint_info(kp):
    """A 328-float keypoint-info record whose source keypoints equal kp (pose 0, scale 1)."""
    r = np.zeros(328, dtype=np.float32)
    r[63:126] = kp.reshape(-1)
    logits = np.full(66, -50.0, dtype=np.float32)
    logits[32] = logits[33] = 0.0  # expectation 32.5 bins = 0 degrees
    r[126:192] = logits  # pitch
    r[192:258] = logits  # roll
    r[258] = 1.0
    r[262:328] = logits  # yaw
    return r


# ------------------------------------------------------------------------- speech clips

SENTENCES = [
    "Hello, and welcome to the demonstration.",
    "This avatar is drawn by a small program, and its mouth moves with my voice.",
    "Every picture you see is rendered on the processor, in real time.",
]


def _espeak_16k(text, tmp, idx):
    raw = os.path.join(tmp, "s%d.wav" % idx)
    out = os.path.join(tmp, "s%d_16k.wav" % idx)
    subprocess.run(["espeak-ng", "-v", "en-us", "-s", "150", "-w", raw, text], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-i", raw, "-ac", "1",
                    "-ar", "16000", "-c:a", "pcm_s16le", "-fflags", "+bitexact",
                    "-flags:a", "+bitexact", out], check=True)
    with wave.open(out, "rb") as w:
        assert w.getframerate() == 16000 and w.getnchannels() == 1 and w.getsampwidth() == 2
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").copy()


def write_wav(path, pcm):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(pcm.astype("<i2").tobytes())


def speech_clips(outdir):
    """speech.wav: the sentences back to back; pauses.wav: the same with 1.2 s of silence before,
    between and after them. Returns the two sample arrays (int16)."""
    tmp = tempfile.mkdtemp(prefix="le_kit_speech_")
    try:
        parts = [_espeak_16k(s, tmp, i) for i, s in enumerate(SENTENCES)]
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    speech = np.concatenate(parts)
    gap = np.zeros(int(1.2 * 16000), dtype=np.int16)
    pauses = [gap]
    for p in parts:
        pauses += [p, gap]
    pauses = np.concatenate(pauses)
    write_wav(os.path.join(outdir, "speech.wav"), speech)
    write_wav(os.path.join(outdir, "pauses.wav"), pauses)
    return speech, pauses
