#!/usr/bin/python3
"""Writes a BlendHead(16) state dictionary as a second, independent program would, with Python's
own pickle and zipfile modules: every parameter in ONE shared float32 storage at its own
non-zero offset, one persistent-id object shared by all tensors (so the pickle refers back to
it through the memo), the parameters in an unusual order, and an extra tensor the head does not
use. Also writes the ten parameters' values back to back, in the head's field order.

usage: write_head_pt.py OUT.pt VALUES.f32
"""

import collections
import io
import math
import pickle
import pickletools
import struct
import sys
import types
import zipfile

SHAPES = [("cand.0.weight", (16, 7, 3, 3)), ("cand.0.bias", (16,)),
          ("cand.2.weight", (16, 16, 3, 3)), ("cand.2.bias", (16,)),
          ("cand.4.weight", (1, 16, 3, 3)), ("cand.4.bias", (1,)),
          ("syn.0.weight", (16, 3, 3, 3)), ("syn.0.bias", (16,)),
          ("syn.2.weight", (1, 16, 3, 3)), ("syn.2.bias", (1,))]


def numel(shape):
    n = 1
    for d in shape:
        n *= d
    return n


def names_module():
    """Module objects under the two names the pickle must carry as globals."""
    torch = types.ModuleType("torch")
    utils = types.ModuleType("torch._utils")
    storage_type = type("FloatStorage", (), {"__module__": "torch"})

    def rebuild(*args):
        raise RuntimeError("never called")

    rebuild.__module__, rebuild.__name__, rebuild.__qualname__ = (
        "torch._utils", "_rebuild_tensor_v2", "_rebuild_tensor_v2")
    torch.FloatStorage, torch._utils, utils._rebuild_tensor_v2 = storage_type, utils, rebuild
    sys.modules["torch"], sys.modules["torch._utils"] = torch, utils
    return torch


class Blob:
    """The one shared storage."""


class View:
    def __init__(self, torch, blob, offset, shape):
        self.args = (blob, offset, shape, self.strides(shape), False, collections.OrderedDict())
        self.rebuild = torch._utils._rebuild_tensor_v2

    @staticmethod
    def strides(shape):
        out, acc = [], 1
        for d in reversed(shape):
            out.insert(0, acc)
            acc *= d
        return tuple(out)

    def __reduce_ex__(self, protocol):
        return self.rebuild, self.args


def main():
    out_pt, out_values = sys.argv[1], sys.argv[2]
    torch = names_module()
    blob = Blob()
    offset = 11  # the first parameter starts inside the storage
    flat = [0.0] * offset
    layout = {}
    for p, (name, shape) in enumerate(SHAPES):
        layout[name] = (offset, shape)
        flat += [math.sin(0.37 * i + 7.0 * p) * (p + 1) for i in range(numel(shape))]
        flat += [-1.0, -2.0]  # a gap between parameters
        offset = len(flat)
    pid = ("storage", torch.FloatStorage, "shared", "cpu", len(flat))

    class Writer(pickle.Pickler):
        def persistent_id(self, obj):
            return pid if obj is blob else None

    state = collections.OrderedDict()
    for name, _ in reversed(SHAPES):
        off, shape = layout[name]
        state[name] = View(torch, blob, off, shape)
    state["counter"] = View(torch, blob, 0, (3,))
    buf = io.BytesIO()
    Writer(buf, protocol=2).dump(state)
    program = buf.getvalue()

    ops = [op.name for op, _, _ in pickletools.genops(program)]
    if "BINGET" not in ops and "LONG_BINGET" not in ops:
        sys.exit("the program makes no memo get")
    if min(off for off, _ in layout.values()) == 0:
        sys.exit("no non-zero storage offset")

    with zipfile.ZipFile(out_pt, "w", zipfile.ZIP_STORED) as zf:
        zf.writestr("archive/data.pkl", program)
        zf.writestr("archive/data/shared", struct.pack("<%df" % len(flat), *flat))
        zf.writestr("archive/version", "3\n")
    with open(out_values, "wb") as f:
        for name, shape in SHAPES:
            off, _ = layout[name]
            f.write(struct.pack("<%df" % numel(shape), *flat[off:off + numel(shape)]))


if __name__ == "__main__":
    main()
