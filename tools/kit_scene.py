"""Procedural avatar pictures for the demo kit.

The face is a function of crop coordinates (a, b) in [-1, 1] (the sampling coordinates of a
GridSample with align_corners=0: pixel u of a crop of side n sits at (2u + 1) / n - 1). The
scene behind it (wall, window, picture frame, neck and shoulders) is a function of canvas pixel
coordinates. A driver frame evaluates the scene at every canvas pixel and overlays the face
through the inverse paste transform; the prior crop evaluates both at the canvas positions the
paste transform maps the crop pixels to, so the crop is exactly the face region of its frame.
"""

import math

import numpy as np

F32 = np.float32

# Keypoint rows (21 x (x, y, z)) of the drawn face, in crop coordinates. Rows 6, 12, 14, 17, 19
# and 20 are the lips (6, 17, 19 upper lip; 12, 14, 20 lower lip).
LIP_UPPER = (6, 17, 19)
LIP_LOWER = (12, 14, 20)
LIP_ROWS = (6, 12, 14, 17, 19, 20)

MOUTH_Y = 0.42  # centre line of the mouth
MOUTH_HALF_W = 0.19  # half width of the lips
MOUTH_HALF_GAP = 0.03  # half height of the open interior at the centre of the mouth
LIP_UPPER_T = 0.05  # thickness of the upper lip
LIP_LOWER_T = 0.062  # thickness of the lower lip

SKIN = (0.87, 0.68, 0.56)
HAIR = (0.24, 0.15, 0.10)
LIP = (0.74, 0.30, 0.33)
MOUTH_IN = (0.16, 0.03, 0.05)
TEETH = (0.94, 0.92, 0.86)
IRIS = (0.22, 0.33, 0.48)
SHIRT = (0.20, 0.33, 0.52)


def _mouth_profile(a):
    """Shape factor along the mouth: 1 at the centre, 0 at the corners, 0 outside."""
    s = 1.0 - (a / MOUTH_HALF_W) ** 2
    return np.clip(s, 0.0, 1.0)


def base_keypoints(gap=MOUTH_HALF_GAP):
    """The 21 keypoints of the face (crop coordinates, z small); gap is the half height of the
    open interior at the centre of the mouth (MOUTH_HALF_GAP at rest)."""
    kp = np.zeros((21, 3), dtype=np.float64)
    pts = {
        0: (-0.24, -0.16),  # left eye
        1: (0.24, -0.16),  # right eye
        2: (-0.24, -0.28),  # left brow
        3: (0.24, -0.28),  # right brow
        4: (0.0, 0.14),  # nose tip
        5: (0.0, 0.72),  # chin
        7: (-0.56, 0.05),  # left face side
        8: (0.56, 0.05),  # right face side
        9: (-0.33, 0.22),  # left cheek
        10: (0.33, 0.22),  # right cheek
        11: (0.0, -0.52),  # forehead
        13: (-0.40, 0.55),  # jaw left
        15: (0.40, 0.55),  # jaw right
        16: (0.0, -0.05),  # nose bridge
        18: (0.0, -0.74),  # top of head
    }
    for k, (x, y) in pts.items():
        kp[k, 0], kp[k, 1] = x, y
    g = gap
    for k, x in zip(LIP_UPPER, (0.0, -0.1, 0.1)):
        s = float(_mouth_profile(np.array(x)))
        kp[k, 0] = x
        kp[k, 1] = MOUTH_Y - g * s - 0.5 * LIP_UPPER_T * math.sqrt(s)
    for k, x in zip(LIP_LOWER, (0.0, -0.1, 0.1)):
        s = float(_mouth_profile(np.array(x)))
        kp[k, 0] = x
        kp[k, 1] = MOUTH_Y + g * s + 0.5 * LIP_LOWER_T * math.sqrt(s)
    # z: a shallow dome, nose forward
    kp[:, 2] = 0.1 * (1.0 - kp[:, 0] ** 2 - 0.5 * kp[:, 1] ** 2)
    kp[4, 2] += 0.12
    return kp


def _blend(dst, colour, alpha):
    for c in range(3):
        dst[c] += (colour[c] - dst[c]) * alpha


def _soft(d, w):
    """0 outside, 1 inside, for a signed distance-like value d (positive inside)."""
    return np.clip(d / w + 0.5, 0.0, 1.0)


def face(a, b, aa, gap=MOUTH_HALF_GAP, clear_teeth=False):
    """Colour (3, ...) and coverage (...) of the face at crop coordinates a, b.

    aa is the anti-aliasing width in crop coordinates (about one pixel); gap is the half height
    of the open interior at the centre of the mouth; clear_teeth draws separate upper and lower
    teeth (the donor bank's mouths) instead of the faint upper row."""
    a = a.astype(F32)
    b = b.astype(F32)
    shape = a.shape
    rgb = np.empty((3,) + shape, dtype=F32)
    # head ellipse with soft shading
    r2 = (a / 0.58) ** 2 + ((b - 0.02) / 0.78) ** 2
    r = np.sqrt(r2)
    alpha = _soft((1.0 - r) * 0.6, aa)
    shade = 1.0 - 0.16 * r2 + 0.04 * a
    for c in range(3):
        rgb[c] = SKIN[c] * shade
    # hair cap
    hair = _soft((-0.42 + 0.12 * a * a - b) * 1.0, aa) * _soft((1.0 - r) * 0.6, aa)
    _blend(rgb, HAIR, hair)
    # eyes, brows
    for ex in (-0.24, 0.24):
        ey = -0.16
        e = 1.0 - np.sqrt(((a - ex) / 0.1) ** 2 + ((b - ey) / 0.05) ** 2)
        _blend(rgb, (0.97, 0.97, 0.95), _soft(e * 0.05, aa))
        d = np.sqrt((a - ex) ** 2 + (b - ey) ** 2)
        _blend(rgb, IRIS, _soft(0.038 - d, aa) * _soft(e * 0.05, aa))
        _blend(rgb, (0.03, 0.03, 0.04), _soft(0.017 - d, aa))
        by = ey - 0.12 + 0.3 * (a - ex) ** 2
        bb = 1.0 - np.sqrt(((a - ex) / 0.13) ** 2 + ((b - by) / 0.022) ** 2)
        _blend(rgb, HAIR, _soft(bb * 0.022, aa))
    # nose
    n = 1.0 - np.sqrt((a / 0.055) ** 2 + ((b - 0.13) / 0.035) ** 2)
    _blend(rgb, (SKIN[0] * 0.78, SKIN[1] * 0.72, SKIN[2] * 0.70), _soft(n * 0.035, aa) * 0.8)
    # mouth: upper lip, dark interior with a row of teeth, lower lip
    s = _mouth_profile(a)
    sq = np.sqrt(s)
    g = gap * s
    top_in = MOUTH_Y - g
    bot_in = MOUTH_Y + g
    inside_x = _soft(MOUTH_HALF_W - np.abs(a), aa)
    upper = _soft(b - (top_in - LIP_UPPER_T * sq), aa) * _soft(top_in - b + aa * 0.5, aa)
    lower = _soft(b - bot_in + aa * 0.5, aa) * _soft(bot_in + LIP_LOWER_T * sq - b, aa)
    interior = _soft(b - top_in, aa) * _soft(bot_in - b, aa)
    _blend(rgb, LIP, np.maximum(upper, lower) * inside_x)
    _blend(rgb, MOUTH_IN, interior * inside_x)
    if clear_teeth:
        _clear_teeth(rgb, a, b, aa, top_in, bot_in, interior * inside_x)
    else:
        teeth = interior * _soft(top_in + 0.6 * g - b, aa) * _soft(0.13 - np.abs(a), aa)
        _blend(rgb, TEETH, teeth * inside_x)
    return rgb, alpha


TOOTH_W = 0.034  # width of one incisor (crop coordinates)


def _clear_teeth(rgb, a, b, aa, top_in, bot_in, interior):
    """An upper row of six teeth hanging from the upper lip and a shorter lower row standing on
    the lower lip, with dark seams between the teeth and a soft shade towards the gums."""
    gapw = bot_in - top_in
    up_h = np.minimum(0.036, 0.62 * gapw)
    lo_h = np.minimum(0.022, 0.34 * gapw)
    seam = np.abs(((a / TOOTH_W) + 0.5) % 1.0 - 0.5) * TOOTH_W  # distance to the nearest seam
    upper = _soft(top_in + up_h - b, aa) * _soft(0.115 - np.abs(a), aa)
    lower = _soft(b - (bot_in - lo_h), aa) * _soft(0.095 - np.abs(a), aa)
    shade = 1.0 - 0.10 * np.clip(np.abs(a) / 0.12, 0.0, 1.0)
    for c in range(3):
        tooth = TEETH[c] * shade
        rgb[c] += (tooth - rgb[c]) * upper * interior
        rgb[c] += (tooth * 0.93 - rgb[c]) * lower * interior
    seams = _soft(0.0035 - seam, aa * 0.5) * np.maximum(upper, lower) * interior
    _blend(rgb, (0.55, 0.50, 0.47), seams * 0.8)


class Head:
    """Where the head sits in driver frame t: a small sway, nod, breathing scale and tilt."""

    def __init__(self, W, H, crop, NT):
        self.W, self.H, self.crop, self.NT = W, H, crop, NT

    def pose(self, t):
        W, H, NT = self.W, self.H, self.NT
        ph = 2.0 * math.pi * t / max(NT, 1)
        cx = 0.5 * W + 0.012 * W * math.sin(ph)
        cy = 0.43 * H + 0.010 * H * math.sin(2.0 * ph + 1.0)
        side = 0.46 * H * (1.0 + 0.02 * math.sin(ph + 0.5))
        theta = 0.03 * math.sin(ph + 2.0)
        return cx, cy, side, theta

    def M(self, t):
        """2x3 map from crop pixel (u, v) to canvas pixel (x, y), in canvas units (float64)."""
        cx, cy, side, theta = self.pose(t)
        s = side / self.crop
        c0 = self.crop / 2.0 - 0.5
        co, si = math.cos(theta), math.sin(theta)
        return np.array([[s * co, -s * si, cx - s * (co * c0 - si * c0)],
                         [s * si, s * co, cy - s * (si * c0 + co * c0)]], dtype=np.float64)

    def in_crop_offset(self, t):
        """A small drift of the face inside its crop (crop coordinates)."""
        ph = 2.0 * math.pi * t / max(self.NT, 1)
        return 0.012 * math.sin(3.0 * ph), 0.008 * math.cos(2.0 * ph)


def scene(x, y, W, H, head, t):
    """Background, neck and shoulders at canvas pixel coordinates x, y (arrays)."""
    x = x.astype(F32)
    y = y.astype(F32)
    u = x / W
    v = y / H
    rgb = np.empty((3,) + x.shape, dtype=F32)
    wall = 0.62 + 0.12 * v - 0.05 * u
    rgb[0] = wall * 0.86
    rgb[1] = wall * 0.90
    rgb[2] = wall * 0.82
    floor = _soft(v - 0.82, 2.0 / H)
    _blend(rgb, (0.42, 0.33, 0.26), floor)
    # a window on the left with four panes, a picture frame on the right
    win = _soft(np.minimum(np.minimum(u - 0.06, 0.30 - u), np.minimum(v - 0.10, 0.55 - v)), 1.0 / W)
    _blend(rgb, (0.80, 0.88, 0.96), win)
    bars = _soft(0.004 - np.minimum(np.abs(u - 0.18), np.abs(v - 0.325) * H / W), 1.0 / W) * win
    _blend(rgb, (0.95, 0.95, 0.93), bars)
    pic = _soft(np.minimum(np.minimum(u - 0.74, 0.92 - u), np.minimum(v - 0.16, 0.42 - v)), 1.0 / W)
    _blend(rgb, (0.36, 0.22, 0.14), pic)
    inner = _soft(np.minimum(np.minimum(u - 0.755, 0.905 - u), np.minimum(v - 0.18, 0.40 - v)),
                  1.0 / W)
    _blend(rgb, (0.30, 0.52, 0.40), inner)
    cx, cy, side, _ = head.pose(t)
    # neck and shoulders move with the head
    nx = (x - cx) / side
    ny = (y - cy) / side
    neck = _soft(np.minimum(0.16 - np.abs(nx), ny - 0.1), 1.5 / side)
    _blend(rgb, (SKIN[0] * 0.88, SKIN[1] * 0.84, SKIN[2] * 0.82), neck)
    body = _soft(1.0 - np.sqrt((nx / 0.72) ** 2 + ((ny - 1.05) / 0.55) ** 2), 2.0 / side)
    _blend(rgb, SHIRT, body)
    return rgb


def _apply_inverse(Mc, x, y):
    """Crop pixel coordinates (u, v) of canvas pixels (x, y) through the inverse of Mc."""
    A = Mc[:, :2]
    inv = np.linalg.inv(A)
    dx = x - Mc[0, 2]
    dy = y - Mc[1, 2]
    u = inv[0, 0] * dx + inv[0, 1] * dy
    v = inv[1, 0] * dx + inv[1, 1] * dy
    return u, v


def driver_band(W, H, head, t, y0, y1):
    """Rows [y0, y1) of driver frame t as uint8 (rows, W, 3)."""
    crop = head.crop
    ys, xs = np.mgrid[y0:y1, 0:W]
    xs = xs.astype(F32)
    ys = ys.astype(F32)
    rgb = scene(xs, ys, W, H, head, t)
    Mc = head.M(t)
    u, v = _apply_inverse(Mc, xs, ys)
    ox, oy = head.in_crop_offset(t)
    a = (2.0 * u + 1.0) / crop - 1.0 - ox
    b = (2.0 * v + 1.0) / crop - 1.0 - oy
    near = (np.abs(a) < 1.05) & (np.abs(b) < 1.05)
    if near.any():
        s = (Mc[0, 0] ** 2 + Mc[1, 0] ** 2) ** 0.5  # canvas pixels per crop pixel
        aa = 2.0 / crop * max(1.0, 1.0 / s)
        fr, fa = face(a[near], b[near], aa)
        for c in range(3):
            ch = rgb[c]
            ch[near] += (fr[c] - ch[near]) * fa
    out = np.clip(rgb * 255.0 + 0.5, 0, 255).astype(np.uint8)
    return np.ascontiguousarray(out.transpose(1, 2, 0))


def prior_crop(W, H, head, t, band=32):
    """The face crop of driver frame t, (3, crop, crop) float32 in [0, 1], drawn in row bands
    to keep the temporaries small."""
    crop = head.crop
    out = np.empty((3, crop, crop), dtype=F32)
    Mc = head.M(t)
    ox, oy = head.in_crop_offset(t)
    for v0 in range(0, crop, band):
        vs, us = np.mgrid[v0:min(v0 + band, crop), 0:crop]
        us = us.astype(np.float64)
        vs = vs.astype(np.float64)
        x = Mc[0, 0] * us + Mc[0, 1] * vs + Mc[0, 2]
        y = Mc[1, 0] * us + Mc[1, 1] * vs + Mc[1, 2]
        rgb = scene(x, y, W, H, head, t)
        a = (2.0 * us + 1.0) / crop - 1.0 - ox
        b = (2.0 * vs + 1.0) / crop - 1.0 - oy
        fr, fa = face(a, b, 2.0 / crop)
        rgb += (fr - rgb) * fa
        out[:, v0:v0 + rgb.shape[1]] = rgb
    # quantise to the 8-bit levels of the driver frame
    return np.floor(np.clip(out, 0.0, 1.0) * 255.0 + 0.5) / F32(255.0)


def frame_keypoints(head, t):
    kp = base_keypoints()
    ox, oy = head.in_crop_offset(t)
    kp[:, 0] += ox
    kp[:, 1] += oy
    return kp.astype(F32)


def feather_mask(crop):
    """Paste weights: 255 inside, a smooth ramp to 0 over the outer 14 % of the crop."""
    c = (np.arange(crop, dtype=np.float64) + 0.5) / crop
    edge = np.minimum(c, 1.0 - c)
    d = np.minimum(edge[:, None], edge[None, :])
    ramp = np.clip(d / 0.14, 0.0, 1.0)
    ramp = ramp * ramp * (3.0 - 2.0 * ramp)
    return np.floor(ramp * 255.0 + 0.5).astype(np.uint8)
