"""The demo bundle's teeth-borrow ("tessera") members and manifest blocks.

  tessera_bank.v1.mp4    one frame per donor: the stored mouth band of a render of the demo face
                         at one lip opening with clearly drawn teeth; H.264 yuv444p (full chroma)
  tessera_bank.v1.json   the bank sidecar: geometry stamp, track_order (a shuffled permutation),
                         per-donor pi centroids and apertures, the canonical centroid c_canon
  tessera_head.v1.pt     BlendHead(16) weights that favour candidates close to the live mouth,
                         in the archive layout a saved state dictionary has (stored ZIP entries,
                         a protocol-2 pickle with persistent storage ids)
  tessera_head.v1.json   the head configuration ("tessera_head.v1")

The pi mask and its centroid are computed here exactly as the library computes them (single
precision, the same operation order), so c_canon identifies the corpus geometry "v1".
"""

import collections
import contextlib
import io
import json
import os
import pickle
import struct
import subprocess
import sys
import types
import zipfile

import numpy as np

import kit_scene

F32 = np.float32

# The corpus lip geometries (pad_x, pad_y, down); the kit's bank is built with v1, the one row
# whose centroid lies clearly apart from the other two on this face.
CORPUS = {"v1": (0.05, 0.08, 0.015), "v2": (0.10, 0.08, 0.074), "v3": (0.14, 0.08, 0.074)}
CORPUS_ROW = "v1"
LIP_IDX = list(kit_scene.LIP_ROWS)
PROP_GATE_SCALE = 1.0
CORNER_RECOVERY = "lip_landmark_half"

MEMBERS = {"bank_track": "tessera_bank.v1.mp4", "bank_sidecar": "tessera_bank.v1.json",
           "head_weights": "tessera_head.v1.pt", "head_config": "tessera_head.v1.json"}
STAMP_KEYS = ("canvas_w", "canvas_h", "window_x0", "window_y0", "window_w", "window_h", "pad",
              "band_r0", "band_r1", "band_c0", "band_c1", "shift_margin")
HEAD_CONFIG = {
    "format": "tessera_head.v1",
    "arch": "BlendHead(16)",
    "params": 4082,
    "retrieval": {"kshort": 64, "aperture_tol": 0.3, "cut": 48, "K": 16},
    "temporal": {"hysteresis": 4, "lookahead": 4},
    "decode": {"envelope_clamp_255": 12},
}
MAX_GAP = 0.09  # widest donor opening (half height of the interior, crop coordinates)


def stamp_for(crop):
    """The mouth window of the demo face: 64 x 48 at crop 256, scaled with the crop."""
    k = crop // 256
    cy = int(round((1.0 + kit_scene.MOUTH_Y) * crop / 2.0 - 0.5))
    return {"canvas_w": crop, "canvas_h": crop, "window_x0": 96 * k, "window_y0": cy - 24 * k,
            "window_w": 64 * k, "window_h": 48 * k, "pad": 8 * k, "band_r0": 8 * k,
            "band_r1": 40 * k, "band_c0": 8 * k, "band_c1": 56 * k, "shift_margin": 4 * k}


# ------------------------------------------------------------------------------ pi mask

def _smooth(t):
    t = np.clip(t, F32(0), F32(1))
    return t * t * (F32(3) - F32(2) * t)


class Pi:
    """The unified compose descriptor's pi mask in single precision."""

    def __init__(self, canvas, geom):
        self.n = canvas
        self.pad_x, self.pad_y, self.down = (F32(v) for v in geom)
        i = np.arange(canvas, dtype=F32)
        self.coord = (F32(2) * i) / F32(canvas - 1) - F32(1) if canvas > 1 else np.full(1, F32(-1))

    def _stats(self, kp):
        x = kp[LIP_IDX, 0].astype(F32)
        y = kp[LIP_IDX, 1].astype(F32)
        mx = F32(np.sum(x.astype(np.float64)) / len(x))
        my = F32(np.sum(y.astype(np.float64)) / len(y))
        return mx, my, F32(np.max(np.abs(x - mx))), F32(np.max(np.abs(y - my))), x, y

    @staticmethod
    def _ellipse(stats, px, py, minx, miny, scale, dn):
        mx, my, hx, hy = stats[:4]
        if px != 0:
            hx = F32(hx + px)
        if py != 0:
            hy = F32(hy + py)
        ax, ay = max(F32(minx), hx), max(F32(miny), hy)
        if scale != 1:
            ax, ay = F32(ax * scale), F32(ay * scale)
        return mx, F32(my + dn), ax, ay, F32(np.sqrt(F32(ax * ay)) * F32(256))

    def lip_ellipse(self, kp):
        st = self._stats(kp)
        scale = F32(1)
        if CORNER_RECOVERY:
            cx, cy, ax, ay, R = self._ellipse(st, self.pad_x, self.pad_y, F32(0.1), F32(0.1),
                                              F32(1), self.down)
            u = (st[4] - cx) / ax
            v = (st[5] - cy) / ay
            m = F32(np.max(np.sqrt(u * u + v * v)))
            scale = max(F32(1), F32(F32(5) / R + m))
        return self._ellipse(st, self.pad_x, self.pad_y, F32(0.1), F32(0.1), scale, self.down)

    def gate_ellipse(self, kp):
        st = self._stats(kp)
        g = _smooth(np.array([(st[3] - F32(0.02)) / F32(0.01)], dtype=F32))[0]
        return self._ellipse(st, F32(0), F32(0), F32(0.004), F32(0.004), F32(PROP_GATE_SCALE),
                             F32(0)), g

    def box(self, e):
        n = self.n
        h = (n - 1) / 2.0
        cx, cy, ax, ay = (float(v) for v in e[:4])
        x0 = max(int(np.floor((cx - ax + 1.0) * h)) - 1, 0)
        y0 = max(int(np.floor((cy - ay + 1.0) * h)) - 1, 0)
        x1 = max(min(int(np.ceil((cx + ax + 1.0) * h)) + 2, n), x0)
        y1 = max(min(int(np.ceil((cy + ay + 1.0) * h)) + 2, n), y0)
        return x0, y0, x1, y1

    def _value(self, e, x0, y0, x1, y1):
        cx, cy, ax, ay, R = e
        u = (self.coord[x0:x1][None, :] - cx) / ax
        v = (self.coord[y0:y1][:, None] - cy) / ay
        d = np.sqrt(u * u + v * v)
        t = (F32(1) - d) * R / F32(10)
        return np.where(t > 0, _smooth(np.minimum(t, F32(1))), F32(0)).astype(F32)

    def mask_box(self, kp):
        """The pi bytes over the support box (zero outside it) and the box."""
        lip = self.lip_ellipse(kp)
        gate, g = self.gate_ellipse(kp)
        bl, bg = self.box(lip), self.box(gate)
        x0, y0 = min(bl[0], bg[0]), min(bl[1], bg[1])
        x1, y1 = max(bl[2], bg[2]), max(bl[3], bg[3])
        v = np.maximum(self._value(lip, x0, y0, x1, y1), self._value(gate, x0, y0, x1, y1) * g)
        q = np.rint(np.minimum(v, F32(1)) * F32(255))
        return np.where(v > 0, q, 0).astype(np.uint8), (x0, y0, x1, y1)

    def centroid(self, kp):
        m, (x0, y0, _, _) = self.mask_box(kp)
        ys, xs = np.nonzero(m >= 128)
        if len(xs) == 0:
            return None
        return float(np.sum(xs + x0, dtype=np.float64) / len(xs)), \
            float(np.sum(ys + y0, dtype=np.float64) / len(ys))

    def canonical(self, frames):
        cs = [c for c in (self.centroid(kp) for kp in frames) if c is not None]
        if not cs:
            raise RuntimeError("pi is empty on every frame")
        return sum(c[0] for c in cs) / len(cs), sum(c[1] for c in cs) / len(cs)


# ------------------------------------------------------------------------------ donor bank

def donor_plan(n, rng):
    """Per donor: interior half-gap, in-crop drift (x, y) and a small teeth shade."""
    gaps = (np.arange(n) + rng.uniform(0.0, 1.0, n)) / n * MAX_GAP
    ox = rng.uniform(-0.012, 0.012, n)
    oy = rng.uniform(-0.008, 0.008, n)
    return gaps, ox, oy


def donor_keypoints(gap, ox, oy):
    kp = kit_scene.base_keypoints(gap)
    kp[:, 0] += ox
    kp[:, 1] += oy
    return kp.astype(F32)


def render_bands(crop, stamp, gaps, ox, oy):
    """The stored bands of renders of the demo face at openings `gaps` with drifts (ox, oy):
    rows [window_y0 + band_r0 - shift_margin, window_y0 + band_r1 + shift_margin) and the
    columns likewise, as uint8 (n, band_h, band_w, 3)."""
    sm = stamp["shift_margin"]
    r0 = stamp["window_y0"] + stamp["band_r0"] - sm
    r1 = stamp["window_y0"] + stamp["band_r1"] + sm
    c0 = stamp["window_x0"] + stamp["band_c0"] - sm
    c1 = stamp["window_x0"] + stamp["band_c1"] + sm
    vs, us = np.mgrid[r0:r1, c0:c1].astype(np.float64)
    col = lambda v: np.asarray(v, dtype=np.float64)[:, None, None]
    a = (2.0 * us + 1.0)[None] / crop - 1.0 - col(ox)
    b = (2.0 * vs + 1.0)[None] / crop - 1.0 - col(oy)
    rgb, alpha = kit_scene.face(a, b, 2.0 / crop, gap=col(gaps), clear_teeth=True)
    skin = np.array(kit_scene.SKIN, dtype=F32)[:, None, None, None]
    rgb = rgb * alpha + skin * (1.0 - alpha)
    out = np.floor(np.clip(rgb, 0.0, 1.0) * 255.0 + 0.5).astype(np.uint8)
    return np.ascontiguousarray(out.transpose(1, 2, 3, 0))


def encode_track(path, frames, w, h):
    """H.264 High 4:4:4, lossless, one frame per donor in track order."""
    cmd = ["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgb24",
           "-s", "%dx%d" % (w, h), "-r", "25", "-i", "-", "-an", "-c:v", "libx264",
           "-preset", "ultrafast", "-qp", "0", "-pix_fmt", "yuv444p", "-profile:v", "high444",
           "-threads", "1", "-g", "32", "-movflags", "+faststart", "-fflags", "+bitexact",
           "-flags:v", "+bitexact", "-map_metadata", "-1", path]
    proc = subprocess.run(cmd, input=b"".join(f.tobytes() for f in frames))
    if proc.returncode != 0:
        raise RuntimeError("ffmpeg failed on the bank track")


# ------------------------------------------------------------------------------ head weights

HEAD_SHAPES = collections.OrderedDict([
    ("cand.0.weight", (16, 7, 3, 3)), ("cand.0.bias", (16,)),
    ("cand.2.weight", (16, 16, 3, 3)), ("cand.2.bias", (16,)),
    ("cand.4.weight", (1, 16, 3, 3)), ("cand.4.bias", (1,)),
    ("syn.0.weight", (16, 3, 3, 3)), ("syn.0.bias", (16,)),
    ("syn.2.weight", (1, 16, 3, 3)), ("syn.2.bias", (1,)),
])


def head_weights(rng):
    """BlendHead(16) weights whose candidate logit falls with the candidate's difference from the
    live mouth: channel 0 of the cand branch is relu(1 - 4 x mean |cand - live|) over a 3 x 3
    neighbourhood, carried through and scaled to a logit of 8 x that - 2; the synth slot gets a
    logit near 1. A close candidate therefore outweighs the synth slot, a far one does not. The
    other channels are small seeded noise."""
    w = {k: (rng.standard_normal(s) * 0.02).astype(F32) for k, s in HEAD_SHAPES.items()}
    for k in ("cand.0.bias", "cand.2.bias", "syn.0.bias"):
        w[k][:] = 0
    w["cand.0.weight"][0] = 0
    w["cand.0.weight"][0, 6] = -4.0 / 9.0
    w["cand.0.bias"][0] = 1.0
    w["cand.2.weight"][0] = 0
    w["cand.2.weight"][0, 0, 1, 1] = 1.0
    w["cand.4.weight"][:] = 0
    w["cand.4.weight"][0, 0, 1, 1] = 8.0
    w["cand.4.bias"][0] = -2.0
    w["syn.0.weight"][0] = 0
    w["syn.0.bias"][0] = 1.0
    w["syn.2.weight"][:] = 0
    w["syn.2.weight"][0, 0, 1, 1] = 1.0
    w["syn.2.bias"][0] = 0.0
    return w


@contextlib.contextmanager
def torch_names():
    """Stand-ins for the two names a state dictionary's pickle refers to (torch.FloatStorage and
    torch._utils._rebuild_tensor_v2), installed only while pickling so that the pickle module
    writes them as globals. Nothing of the framework itself is used."""
    torch = types.ModuleType("torch")
    utils = types.ModuleType("torch._utils")

    class FloatStorage:
        pass

    def _rebuild_tensor_v2(*args):
        raise RuntimeError("stand-in only")

    FloatStorage.__module__ = "torch"
    FloatStorage.__qualname__ = FloatStorage.__name__ = "FloatStorage"
    _rebuild_tensor_v2.__module__ = "torch._utils"
    _rebuild_tensor_v2.__qualname__ = "_rebuild_tensor_v2"
    torch.FloatStorage = FloatStorage
    torch._utils = utils
    utils._rebuild_tensor_v2 = _rebuild_tensor_v2
    saved = {k: sys.modules.get(k) for k in ("torch", "torch._utils")}
    sys.modules["torch"], sys.modules["torch._utils"] = torch, utils
    try:
        yield torch
    finally:
        for k, v in saved.items():
            if v is None:
                sys.modules.pop(k, None)
            else:
                sys.modules[k] = v


class Storage:
    """A float32 storage: persisted by key, its bytes written to <archive>/data/<key>."""

    def __init__(self, key, values):
        self.key = key
        self.values = np.ascontiguousarray(values, dtype="<f4")


class Tensor:
    """A contiguous view (offset in elements, shape) of a Storage, pickled the way a tensor is."""

    def __init__(self, torch, storage, offset, shape):
        self.torch, self.storage, self.offset, self.shape = torch, storage, offset, tuple(shape)

    def __reduce_ex__(self, protocol):
        stride, acc = [], 1
        for d in reversed(self.shape):
            stride.insert(0, acc)
            acc *= d
        return (self.torch._utils._rebuild_tensor_v2,
                (self.storage, self.offset, self.shape, tuple(stride), False,
                 collections.OrderedDict()))


class StatePickler(pickle.Pickler):
    def __init__(self, f, torch):
        super().__init__(f, protocol=2)
        self.torch = torch

    def persistent_id(self, obj):
        if isinstance(obj, Storage):
            return ("storage", self.torch.FloatStorage, obj.key, "cpu", len(obj.values))
        return None


def write_state_archive(path, state, storages):
    """A saved state dictionary: <stem>/data.pkl, byteorder, data/<key> per storage, version,
    every entry stored (not compressed) with its data aligned to 64 bytes, as the framework
    writes it."""
    stem = os.path.basename(path).rsplit(".", 1)[0]
    pkl = io.BytesIO()
    StatePickler(pkl, state.torch).dump(state.dict)
    records = [("data.pkl", pkl.getvalue()), ("byteorder", b"little")]
    records += [("data/%s" % s.key, s.values.tobytes()) for s in storages]
    records += [("version", b"3\n"), (".data/serialization_id", b"0123456789012345678901234567890")]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as zf:
        for name, data in records:
            full = "%s/%s" % (stem, name)
            info = zipfile.ZipInfo(full, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_STORED
            here = zf.fp.tell() + 30 + len(full.encode()) + 4
            pad = (-here) % 64
            info.extra = struct.pack("<HH", 0x4246, pad) + b"Z" * pad
            zf.writestr(info, data)


class State:
    def __init__(self, torch):
        self.torch = torch
        self.dict = collections.OrderedDict()


def write_head_pt(path, weights):
    """One storage per parameter, offset 0, named "0", "1", ... in parameter order."""
    with torch_names() as torch:
        state = State(torch)
        storages = []
        for i, (name, arr) in enumerate(weights.items()):
            s = Storage(str(i), arr.reshape(-1))
            storages.append(s)
            state.dict[name] = Tensor(torch, s, 0, arr.shape)
        meta = collections.OrderedDict([("", {"version": 1})])
        for branch in ("cand", "cand.0", "cand.2", "cand.4", "syn", "syn.0", "syn.2"):
            meta[branch] = {"version": 1}
        state.dict._metadata = meta
        write_state_archive(path, state, storages)


# ------------------------------------------------------------------------------ the members

def write_members(bundle, target, crop, seed, n_donors, rng):
    """Writes the four members into `bundle` and adds the tessera and unified blocks to its
    manifest.json. `target` is the bundle's keypoint frames (NT x 63)."""
    if not 1 <= n_donors <= 1024:
        raise ValueError("n_donors must be 1..1024")
    stamp = stamp_for(crop)
    pi = Pi(crop, CORPUS[CORPUS_ROW])
    frames = target.reshape(-1, 21, 3)
    c_canon = pi.canonical(frames)

    gaps, ox, oy = donor_plan(n_donors, rng)
    cent, aperture = [], []
    for d in range(n_donors):
        kp = donor_keypoints(gaps[d], ox[d], oy[d])
        c = pi.centroid(kp)
        cent.append([round(c[0], 6), round(c[1], 6)])
        hy = float(np.max(np.abs(kp[LIP_IDX, 1] - kp[LIP_IDX, 1].mean())))
        aperture.append(round(hy * crop, 6))  # full lip height in pixels
    # One donor per call: the small temporaries stay in cache, which beats one broadcast call.
    bands = np.concatenate([render_bands(crop, stamp, gaps[i:i + 1], ox[i:i + 1], oy[i:i + 1])
                            for i in range(n_donors)])
    order = [int(v) for v in rng.permutation(n_donors)]
    band_h, band_w = bands.shape[1:3]
    encode_track(os.path.join(bundle, MEMBERS["bank_track"]), [bands[d] for d in order],
                 band_w, band_h)

    sidecar = collections.OrderedDict([
        ("format", "tessera_bank.v1"), ("n_donors", n_donors), ("geometry", stamp),
        ("band", {"h": band_h, "w": band_w}),
        ("codec", {"codec": "h264", "pix_fmt": "yuv444p", "profile": "high444",
                   "container": "mp4"}),
        ("corpus", CORPUS_ROW), ("track_order", order), ("cent", cent),
        ("aperture", aperture), ("c_canon", [round(c_canon[0], 6), round(c_canon[1], 6)]),
        ("generator", {"tool": "tools/make_demo_kit.py", "seed": seed}),
    ])
    with open(os.path.join(bundle, MEMBERS["bank_sidecar"]), "w") as f:
        json.dump(sidecar, f, separators=(",", ":"))
        f.write("\n")
    write_head_pt(os.path.join(bundle, MEMBERS["head_weights"]), head_weights(rng))
    with open(os.path.join(bundle, MEMBERS["head_config"]), "w") as f:
        json.dump(HEAD_CONFIG, f, indent=2)
        f.write("\n")

    mpath = os.path.join(bundle, "manifest.json")
    with open(mpath) as f:
        manifest = json.load(f, object_pairs_hook=collections.OrderedDict)
    manifest["tessera"] = collections.OrderedDict([
        ("members", MEMBERS), ("geometry", stamp), ("bank_container", "mp4"),
        ("bank_codec", "h264"), ("bank_pix_fmt", "yuv444p"), ("bank_packing", "rgb24_frames"),
        ("planes", ["utt", "stream", "run"]),
    ])
    manifest["unified"] = {
        "crop": {"canvas": crop},
        "pi": {"mode": "prop", "corner_recovery": CORNER_RECOVERY,
               "prop_gate_scale": PROP_GATE_SCALE, "lip_idx": LIP_IDX,
               "lip_geom_params": list(CORPUS[CORPUS_ROW])},
    }
    with open(mpath, "w") as f:
        json.dump(manifest, f, indent=2)
        f.write("\n")
    return {"n_donors": n_donors, "band_w": band_w, "band_h": band_h, "c_canon": c_canon}
