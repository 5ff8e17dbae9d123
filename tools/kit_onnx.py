"""Hand-built ONNX graphs of the demo kit (opset 17, written with the onnx helper API).

None of these networks is trained: every weight is set by hand so that the graphs honour the
input and output contracts the runtime checks, carry the node structures its load-time rewrites
look for, and move the drawn mouth with the loudness of the speech.
"""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
F = TensorProto.FLOAT
F16 = TensorProto.FLOAT16
GSF_DOMAIN = "com.corvadyn"


class Graph:
    def __init__(self, name):
        self.name = name
        self.nodes = []
        self.inits = []
        self.inputs = []
        self.outputs = []
        self._n = 0

    def input(self, name, shape, elem=F):
        self.inputs.append(helper.make_tensor_value_info(name, elem, shape))
        return name

    def output(self, name, shape, elem=F):
        self.outputs.append(helper.make_tensor_value_info(name, elem, shape))
        return name

    def const(self, name, value, dtype=np.float32):
        arr = np.asarray(value, dtype=dtype)
        self.inits.append(numpy_helper.from_array(arr, name))
        return name

    def i64(self, name, value):
        return self.const(name, value, np.int64)

    def op(self, op_type, inputs, out=None, name=None, **attrs):
        self._n += 1
        if out is None:
            out = "%s/%s_%d" % (self.name, op_type, self._n)
        if name is None:
            name = "/%s/%s_%d" % (self.name, op_type, self._n)
        self.nodes.append(helper.make_node(op_type, list(inputs), [out], name=name, **attrs))
        return out

    def model(self, doc):
        g = helper.make_graph(self.nodes, self.name, self.inputs, self.outputs, self.inits)
        opsets = [helper.make_opsetid("", OPSET)]
        for domain in sorted({n.domain for n in self.nodes if n.domain}):
            opsets.append(helper.make_opsetid(domain, 1))
        m = helper.make_model(g, opset_imports=opsets,
                              producer_name="le_core demo kit", producer_version="1")
        m.ir_version = 8
        m.doc_string = doc
        onnx.checker.check_model(m)
        return m


def save(model, path):
    with open(path, "wb") as f:
        f.write(model.SerializeToString())


def identity_grid(n, batch_dim=True):
    """Sampling coordinates of the pixel centres of an n x n image, [1, n, n, 2] (x, y)."""
    c = (2.0 * np.arange(n, dtype=np.float64) + 1.0) / n - 1.0
    g = np.empty((n, n, 2), dtype=np.float32)
    g[:, :, 0] = c[None, :]
    g[:, :, 1] = c[:, None]
    return g[None] if batch_dim else g


# ---------------------------------------------------------------------------------------------
# Keypoint displacement field shared by the director graphs
# ---------------------------------------------------------------------------------------------

FIELD = 64  # side of the grid on which the displacement field is evaluated
SIGMA = (0.085, 0.06)  # Gaussian radii (x, y) around each keypoint, crop coordinates


def displacement_field(g, B, kd, ks, tag):
    """Smooth field d(p) = sum_k w_k(p) (kd_k - ks_k) / max(1, sum_k w_k(p)), with Gaussian
    weights w_k around the driving keypoints: the grid samples the prior at p - d(p), so each
    keypoint's neighbourhood is fetched from around its source position. Centring the bumps on
    the driving positions keeps the map from folding when the lips part far (their distance
    grows with the opening). Returns a [B, 2, FIELD, FIELD] value (x, y planes)."""
    c = (2.0 * np.arange(FIELD, dtype=np.float64) + 1.0) / FIELD - 1.0
    inv = 1.0 / np.array(SIGMA, dtype=np.float64)
    # distances are measured in units of the radii: points and keypoints scaled by 1 / sigma
    pts = np.stack(np.meshgrid(c, c, indexing="xy"), axis=-1).reshape(-1, 2) * inv
    P = g.const(tag + ".field_pts", pts)  # [F*F, 2]
    Psq = g.const(tag + ".field_sq", (pts ** 2).sum(1, keepdims=True))  # [F*F, 1]
    s0 = g.i64(tag + ".s0", [0])
    s2 = g.i64(tag + ".s2", [2])
    ax2 = g.i64(tag + ".ax2", [2])
    ks2 = g.op("Slice", [ks, s0, s2, ax2])  # [B, 21, 2]
    kd2 = g.op("Slice", [kd, s0, s2, ax2])
    delta = g.op("Sub", [kd2, ks2])
    # the field is sampled at output positions, so its bumps sit where the keypoints go
    ctr = g.op("Mul", [kd2, g.const(tag + ".inv_sigma", inv)])
    ctrT = g.op("Transpose", [ctr], perm=[0, 2, 1])  # [B, 2, 21]
    cross = g.op("MatMul", [P, ctrT])  # [B, F*F, 21]
    kq = g.op("ReduceSum", [g.op("Mul", [ctr, ctr]), ax2], keepdims=1)  # [B, 21, 1]
    kqT = g.op("Transpose", [kq], perm=[0, 2, 1])  # [B, 1, 21]
    d2 = g.op("Add", [g.op("Add", [Psq, kqT]),
                      g.op("Mul", [cross, g.const(tag + ".m2", -2.0)])])
    w = g.op("Exp", [g.op("Mul", [d2, g.const(tag + ".mhalf", -0.5)])])
    num = g.op("MatMul", [w, delta])  # [B, F*F, 2]
    den = g.op("Max", [g.op("ReduceSum", [w, ax2], keepdims=1), g.const(tag + ".one", 1.0)])
    disp = g.op("Div", [num, den])
    disp = g.op("Reshape", [disp, g.i64(tag + ".shape", [B, FIELD, FIELD, 2])])
    return g.op("Transpose", [disp], perm=[0, 3, 1, 2])  # [B, 2, F, F]


def warp_grid(g, disp, n, tag):
    """Sampling grid [B, n, n, 2] = identity - displacement resized to n x n."""
    scales = g.const(tag + ".scales", [1.0, 1.0, n / FIELD, n / FIELD])
    up = g.op("Resize", [disp, "", scales], mode="linear",
              coordinate_transformation_mode="half_pixel")
    upT = g.op("Transpose", [up], perm=[0, 2, 3, 1])
    return g.op("Sub", [g.const(tag + ".identity", identity_grid(n)), upT])


# ---------------------------------------------------------------------------------------------
# Curvature-corrected warp of the prior (the block the renderer's warp node replaces)
# ---------------------------------------------------------------------------------------------

def curvature_cone(g, prior):
    """The source cone: the prior [B, 3, n, n] concatenated with its horizontal, vertical and
    mixed second differences (edge-padded depthwise 3x3 convolutions), [B, 12, n, n]."""
    padded = g.op("Pad", [prior, g.i64("cone.pads", [0, 0, 1, 1, 0, 0, 1, 1])], mode="edge",
                  out="/cone/padded")
    kxx = np.array([[0, 0, 0], [1, -2, 1], [0, 0, 0]], dtype=np.float32)
    kyy = kxx.T.copy()
    kxy = np.array([[1, -2, 1], [-2, 4, -2], [1, -2, 1]], dtype=np.float32)
    maps = []
    for nm, k in (("dxx", kxx), ("dyy", kyy), ("dxxyy", kxy)):
        w = g.const("cone.%s.weight" % nm, np.tile(k[None, None], (3, 1, 1, 1)))
        maps.append(g.op("Conv", [padded, w], out="/cone/" + nm, group=3, kernel_shape=[3, 3]))
    return g.op("Concat", [prior] + maps, out="/cone/tip", axis=1)


def curvature_warp(g, tip, grid, crop):
    """One bilinear/border GridSample of the cone's tip with `grid` [B, crop, crop, 2], and the
    Slice/Mul/Sub/Add recombination S(e) - cx S(Dxx) - cy S(Dyy) + cx cy S(Dxxyy), with
    cx, cy = t (1 - t) / 2 of the sampling position's fractional part t: [B, 3, crop, crop]."""
    sampled = g.op("GridSample", [tip, grid], out="/warp/sampled", mode="bilinear",
                   padding_mode="border", align_corners=0)
    ax1 = g.i64("warp.ax1", [1])
    sl = []
    for i in range(4):
        sl.append(g.op("Slice", [sampled, g.i64("warp.s%d" % i, [3 * i]),
                                 g.i64("warp.e%d" % i, [3 * i + 3]), ax1]))
    se, sxx, syy, sxy = sl
    gT = g.op("Transpose", [grid], perm=[0, 3, 1, 2])  # [B, 2, crop, crop]
    ix = g.op("Sub", [g.op("Mul", [g.op("Add", [gT, g.const("warp.one", 1.0)]),
                                   g.const("warp.halfn", crop / 2.0)]),
                      g.const("warp.halfpx", 0.5)])
    t = g.op("Sub", [ix, g.op("Floor", [ix])])
    cc = g.op("Mul", [g.op("Mul", [t, g.op("Sub", [g.const("warp.one_b", 1.0), t])]),
                      g.const("warp.half", 0.5)])
    cx = g.op("Slice", [cc, g.i64("warp.c0", [0]), g.i64("warp.c1", [1]), ax1])
    cy = g.op("Slice", [cc, g.i64("warp.c1b", [1]), g.i64("warp.c2", [2]), ax1])
    cxy = g.op("Mul", [cx, cy])
    r1 = g.op("Sub", [se, g.op("Mul", [cx, sxx])])
    r2 = g.op("Sub", [r1, g.op("Mul", [cy, syy])])
    return g.op("Add", [r2, g.op("Mul", [cxy, sxy])], out="/warp/out")


def warp_block(B, crop):
    """The director's warp block alone: P_rgb [B, 3, crop, crop] and grid [B, crop, crop, 2] ->
    warped [B, 3, crop, crop], the nodes exactly as in director()."""
    g = Graph("warp")
    prior = g.input("P_rgb", [B, 3, crop, crop])
    grid = g.input("grid", [B, crop, crop, 2])
    g.output("warped", [B, 3, crop, crop])
    tip = curvature_cone(g, prior)
    # the grid comes from a node, as in the director (the warp node needs a producer for it)
    grid = g.op("Identity", [grid], out="/warp/grid")
    g.op("Identity", [curvature_warp(g, tip, grid, crop)], out="warped")
    return g.model("le_core demo kit warp block, batch %d, crop %d" % (B, crop))


# ---------------------------------------------------------------------------------------------
# Standard director: pooled64, P_rgb, kp_driving, kp_source -> rgb
# ---------------------------------------------------------------------------------------------

def director(B, crop, rng, refine=None):
    """The standard director of batch B at crop side `crop`.

    The prior is warped by a curvature-corrected bilinear GridSample: P_rgb and its horizontal,
    vertical and mixed second differences are concatenated (the source cone), one GridSample
    samples all twelve channels, and Slice/Mul/Sub/Add recombine them into
    S(e) - cx S(Dxx) - cy S(Dyy) + cx cy S(Dxxyy) with cx, cy = t (1 - t) / 2 of the sampling
    position's fractional part. A feature map derived from pooled64 is warped by a second
    GridSample at 32 x 32; its change is shaped by a 3 -> 3 convolution and a cubic x2 Resize
    (then a linear one to the crop) into a small shading term. A "/s2/blend" MatMul turns the
    mean pooled features into a tint of at most 4e-4. With kp_driving == kp_source every
    displacement is zero, both grids are the identity and the output is the prior plus that
    tint.

    refine = (kind, rng) adds the convolution branch of refine_branch() ("float" or "int8") to
    the output; its weights come from that second generator, so the rest of the graph is the
    standard director's for the same `rng`.
    """
    g = Graph("director")
    pooled = g.input("pooled64", [B, 64, 32, 32])
    prior = g.input("P_rgb", [B, 3, crop, crop])
    kd = g.input("kp_driving", [B, 21, 3])
    ks = g.input("kp_source", [B, 21, 3])
    g.output("rgb", [B, 3, crop, crop])

    tip = curvature_cone(g, prior)  # the source cone

    # warp grids from the keypoints
    disp = displacement_field(g, B, kd, ks, "kp")
    grid = warp_grid(g, disp, crop, "grid")
    grid_feat = warp_grid(g, disp, 32, "grid_feat")

    warped = curvature_warp(g, tip, grid, crop)

    # feature path: pooled features -> 3-channel map at 32 x 32, warped by a 32 x 32 grid
    wf = (rng.standard_normal((3, 64, 1, 1)) * 0.02).astype(np.float32)
    fmap = g.op("Conv", [pooled, g.const("feat.proj.weight", wf)], out="/feat/map",
                kernel_shape=[1, 1])
    fwarp = g.op("GridSample", [fmap, grid_feat], out="/feat/warped", mode="bilinear",
                 padding_mode="border", align_corners=0)
    fdelta = g.op("Sub", [fwarp, fmap])

    # output head: 3 -> 3 convolution, cubic x2 upsampling, then linear to the crop
    wh = np.zeros((3, 3, 3, 3), dtype=np.float32)
    for c in range(3):
        wh[c, c] = np.array([[1, 2, 1], [2, 4, 2], [1, 2, 1]], dtype=np.float32) / 16.0 * 0.8
    hc = g.op("Conv", [fdelta, g.const("head.conv.weight", wh), g.const("head.conv.bias",
                                                                          np.zeros(3))],
              out="/head/conv", kernel_shape=[3, 3], pads=[1, 1, 1, 1])
    up = g.op("Resize", [hc, "", g.const("head.scales", [1.0, 1.0, 2.0, 2.0])],
              out="/head/up", mode="cubic", coordinate_transformation_mode="half_pixel")
    shade = g.op("Resize", [up, "", g.const("head.full", [1.0, 1.0, crop / 64.0, crop / 64.0])],
                 out="/head/shade", mode="linear", coordinate_transformation_mode="half_pixel")

    # a tint from the mean pooled features through the student blend
    pm = g.op("ReduceMean", [pooled], axes=[2, 3], keepdims=0)  # [B, 64]
    wb = (rng.standard_normal((64, 3)) * 0.5).astype(np.float32)
    bl = g.op("MatMul", [pm, g.const("s2.blend.weight", wb)], out="/s2/blend_out",
              name="/s2/blend")
    tint = g.op("Reshape", [g.op("Mul", [g.op("Tanh", [bl]), g.const("tint.scale", 4e-4)]),
                            g.i64("tint.shape", [B, 3, 1, 1])])

    terms = [warped, shade, tint]
    if refine is not None:
        terms.append(refine_branch(g, warped, crop, *refine))
    total = g.op("Sum", terms, out="/out/sum")
    g.op("Clip", [total, g.const("out.lo", 0.0), g.const("out.hi", 1.0)], out="rgb")
    what = "standard director" if refine is None else "%s convolution director" % refine[0]
    m = g.model("le_core demo kit %s, batch %d, crop %d" % (what, B, crop))
    check_director(m)
    return m


# ---------------------------------------------------------------------------------------------
# Convolution branch of the convolution directors (float and int8)
# ---------------------------------------------------------------------------------------------

# 3x3 convolutions with pads 1 over the warped prior: (name, input channels, output channels,
# stride). The layers named in INT8_LAYERS become Int8ConvVNNI nodes in the int8 director.
REFINE = [("refine.c1", 3, 32, 2), ("refine.c2", 32, 64, 2), ("refine.c3", 64, 64, 1),
          ("refine.c4", 64, 64, 1)]
INT8_LAYERS = ("refine.c2", "refine.c3", "refine.c4")
REFINE_GAIN = 0.06  # the branch adds at most this much to each colour


def refine_shapes(crop):
    """(name, C, M, k, stride, pad, H, W) of every 3x3 convolution of the branch at `crop`."""
    side, shapes = crop, []
    for name, cin, cout, stride in REFINE:
        shapes.append((name, cin, cout, 3, stride, 1, side, side))
        side = (side + 2 - 3) // stride + 1
    return shapes


def quantise_weights(w):
    """Symmetric int8 weights with one scale per output channel: w ~ wq * ws[m]."""
    ws = np.abs(w).reshape(w.shape[0], -1).max(axis=1) / 127.0
    ws = np.where(ws > 0, ws, 1.0).astype(np.float32)
    wq = np.clip(np.rint(w / ws[:, None, None, None]), -127, 127).astype(np.int8)
    return wq, ws


def refine_branch(g, x, crop, kind, rng):
    """A small convolution stack over the warped prior x [B, 3, crop, crop] down to crop / 4,
    then a 1x1 convolution to three channels, REFINE_GAIN * tanh and a linear x4 upsampling back
    to the crop. kind "int8" runs the INT8_LAYERS as Int8ConvVNNI nodes (domain
    "com.corvadyn.int8") with the float weights quantised per output channel."""
    h = x
    for name, cin, cout, stride in REFINE:
        w = (rng.standard_normal((cout, cin, 3, 3)) * np.sqrt(2.0 / (cin * 9))).astype(np.float32)
        b = (rng.standard_normal(cout) * 0.05).astype(np.float32)
        if kind == "int8" and name in INT8_LAYERS:
            wq, ws = quantise_weights(w)
            h = g.op("Int8ConvVNNI", [h, g.const(name + ".wq", wq, np.int8),
                                      g.const(name + ".ws", ws), g.const(name + ".b", b)],
                     domain="com.corvadyn.int8", strides=[stride, stride], pads=[1, 1, 1, 1])
        else:
            h = g.op("Conv", [h, g.const(name + ".weight", w), g.const(name + ".bias", b)],
                     kernel_shape=[3, 3], strides=[stride, stride], pads=[1, 1, 1, 1])
        h = g.op("Relu", [h])
    wo = (rng.standard_normal((3, REFINE[-1][2], 1, 1)) * 0.1).astype(np.float32)
    o = g.op("Conv", [h, g.const("refine.out.weight", wo)], kernel_shape=[1, 1])
    o = g.op("Mul", [g.op("Tanh", [o]), g.const("refine.gain", REFINE_GAIN)])
    up = crop / (refine_shapes(crop)[-1][6])
    return g.op("Resize", [o, "", g.const("refine.up", [1.0, 1.0, up, up])], out="/refine/out",
                mode="linear", coordinate_transformation_mode="half_pixel")
def bake_gridsample_fast(model):
    """A copy of a director with every bilinear/border GridSample replaced by the renderer's
    custom operator com.corvadyn::GridSampleFast (no attributes; inputs, outputs and name kept),
    and the domain imported at version 1: the form of a bundle whose graph carries the operator
    baked in. It loads only where that domain is registered. Everything else, the doc string
    included, stays as it was, so the renderer's own load-time rewrite of `model` gives these
    very bytes."""
    m = onnx.ModelProto()
    m.CopyFrom(model)
    for n in m.graph.node:
        if n.op_type == "GridSample" and n.domain in ("", "ai.onnx") and \
                _attr(n, "mode") in (b"bilinear", b"linear") and \
                _attr(n, "padding_mode") == b"border" and _attr(n, "align_corners") in (None, 0):
            n.op_type = "GridSampleFast"
            n.domain = GSF_DOMAIN
            del n.attribute[:]
    m.opset_import.append(helper.make_opsetid(GSF_DOMAIN, 1))
    return m


def feature_synth(B, crop, rng):
    """Feature-synthesis director: fs_red, pooled, kd, ks -> rgb. Channels 0-2 of fs_red hold the
    prior at 64 x 64; the graph warps fs_red with the keypoint grid and upsamples those three."""
    g = Graph("featsynth")
    fs = g.input("fs_red", [B, 64, 64, 64])
    pooled = g.input("pooled", [B, 64, 32, 32])
    kd = g.input("kd", [B, 21, 3])
    ks = g.input("ks", [B, 21, 3])
    g.output("rgb", [B, 3, crop, crop])
    disp = displacement_field(g, B, kd, ks, "kp")
    grid = warp_grid(g, disp, 64, "grid64")
    warped = g.op("GridSample", [fs, grid], mode="bilinear", padding_mode="border",
                  align_corners=0)
    rgb64 = g.op("Slice", [warped, g.i64("s0", [0]), g.i64("s3", [3]), g.i64("ax1", [1])])
    up = g.op("Resize", [rgb64, "", g.const("up.scales", [1.0, 1.0, crop / 64.0, crop / 64.0])],
              mode="linear", coordinate_transformation_mode="half_pixel")
    pm = g.op("ReduceMean", [pooled], axes=[2, 3], keepdims=0)
    wb = (rng.standard_normal((64, 3)) * 0.5).astype(np.float32)
    bl = g.op("MatMul", [pm, g.const("fs.blend.weight", wb)], name="/fs/blend")
    tint = g.op("Reshape", [g.op("Mul", [g.op("Tanh", [bl]), g.const("tint.scale", 4e-4)]),
                            g.i64("tint.shape", [B, 3, 1, 1])])
    total = g.op("Add", [up, tint])
    g.op("Clip", [total, g.const("out.lo", 0.0), g.const("out.hi", 1.0)], out="rgb")
    return g.model("le_core demo kit feature-synthesis director, batch %d, crop %d" % (B, crop))


# ---------------------------------------------------------------------------------------------
# Structure check of the standard director (what the load-time rewrites look for)
# ---------------------------------------------------------------------------------------------

def _attr(node, name):
    for a in node.attribute:
        if a.name == name:
            return helper.get_attribute_value(a)
    return None


def check_director(model):
    """Raises AssertionError unless the graph carries the blocks the renderer's rewrites find:
    one Concat consuming P_rgb whose cone reads only P_rgb and constants, one bilinear/border
    GridSample on it whose Slice/Mul/Sub/Add recombination has exactly one exit and whose grid
    has a producer, one more such GridSample, exactly one cubic x2 Resize fed by a Conv with as
    many output as input channels, and one two-input MatMul named "/s2/blend"."""
    g = model.graph
    inits = {t.name: t for t in g.initializer}
    producer = {o: n for n in g.node for o in n.output}
    concats = [n for n in g.node if n.op_type == "Concat" and "P_rgb" in n.input]
    assert len(concats) == 1, "one Concat consuming P_rgb"
    tip = concats[0].output[0]
    # the cone: everything the tip depends on comes from P_rgb and initializers
    cone, todo = set(), [tip]
    while todo:
        v = todo.pop()
        if v == "P_rgb" or v in inits or v == "":
            continue
        n = producer[v]
        assert n.op_type != "Constant"
        if id(n) in cone:
            continue
        cone.add(id(n))
        todo.extend(n.input)
    for n in g.node:
        if id(n) in cone:
            continue
        for i in n.input:
            assert i != "P_rgb", "P_rgb read outside the cone by " + n.op_type
            if i in producer and id(producer[i]) in cone:
                assert i == tip, "cone value escapes to " + n.op_type

    def rewritable(n):
        return (n.op_type == "GridSample" and _attr(n, "mode") in (b"bilinear", b"linear")
                and _attr(n, "padding_mode") == b"border"
                and _attr(n, "align_corners") in (None, 0))

    gss = [n for n in g.node if n.op_type == "GridSample"]
    assert len(gss) == 2 and all(rewritable(n) for n in gss)
    on_tip = [n for n in gss if n.input[0] == tip]
    assert len(on_tip) == 1
    gs = on_tip[0]
    assert gs.input[1] in producer, "the grid has a producer"
    block, values = {id(gs)}, set()
    for n in g.node:
        if n.op_type == "Slice" and gs.output[0] in n.input:
            block.add(id(n))
            values.update(n.output)
    changed = True
    while changed:
        changed = False
        for n in g.node:
            if id(n) not in block and n.op_type in ("Mul", "Sub", "Add") and \
                    any(i in values for i in n.input):
                block.add(id(n))
                values.update(n.output)
                changed = True
    outs = {o.name for o in g.output}
    exits = {v for v in values
             if v in outs or any(id(n) not in block and v in n.input for n in g.node)}
    assert len(exits) == 1, "the recombination has %d exits" % len(exits)

    def scales(name):
        t = inits.get(name)
        return None if t is None else list(numpy_helper.to_array(t).reshape(-1))

    cubic = [n for n in g.node if n.op_type == "Resize" and _attr(n, "mode") == b"cubic"
             and _attr(n, "coordinate_transformation_mode") == b"half_pixel"
             and len(n.input) == 3 and n.input[1] == "" and scales(n.input[2]) == [1, 1, 2, 2]]
    assert len(cubic) == 1
    conv = producer[cubic[0].input[0]]
    assert conv.op_type == "Conv"
    w = numpy_helper.to_array(inits[conv.input[1]])
    assert w.ndim == 4 and w.shape[0] == w.shape[1] * (_attr(conv, "group") or 1)
    blend = [n for n in g.node if n.name == "/s2/blend"]
    assert len(blend) == 1 and blend[0].op_type == "MatMul" and len(blend[0].input) == 2
    assert not blend[0].attribute
