#!/usr/bin/python3
"""An independent NumPy rendering of the compose masks, to check the library's against.

usage: pi_reference.py DIR
  DIR/params.json  {"canvas", "pad_x", "pad_y", "down", "corner_recovery", "gate_scale",
                    "lip_idx", "feather", "template": [[x, y], ...]}
  DIR/kp.f32       F x 63 float32 keypoint frames
writes
  DIR/pi.u8        F x canvas x canvas: the pi mask (soft lip ellipse united with the gated
                   teeth ellipse), single precision throughout
  DIR/delivered.u8 F x canvas x canvas: the pi mask cut down to the feathered lip polygon
                   (scanline fill in 16.16 fixed point, two-pass chamfer distance)
"""

import json
import math
import os
import sys

import numpy as np

f32 = np.float32


def smoothstep(t):
    t = np.clip(t, f32(0), f32(1)).astype(f32)
    return t * t * (f32(3) - f32(2) * t)


def quantise(v):
    q = np.rint(np.minimum(v, f32(1)) * f32(255))
    return np.where(v > 0, q, 0).astype(np.uint8)


class Masks:
    def __init__(self, p):
        self.n = p["canvas"]
        self.p = p
        self.idx = np.array(p["lip_idx"])
        i = np.arange(self.n, dtype=f32)
        self.grid = (f32(2) * i) / f32(self.n - 1) - f32(1)

    def lip_stats(self, kp):
        x, y = kp[self.idx, 0], kp[self.idx, 1]
        mx = f32(math.fsum(float(v) for v in x) / len(x))
        my = f32(math.fsum(float(v) for v in y) / len(y))
        return x, y, mx, my, f32(np.abs(x - mx).max()), f32(np.abs(y - my).max())

    @staticmethod
    def axes(hx, hy, px, py, lo, scale):
        ax = max(f32(lo), f32(hx + px) if px != 0 else hx)
        ay = max(f32(lo), f32(hy + py) if py != 0 else hy)
        if scale != 1:
            ax, ay = f32(ax * scale), f32(ay * scale)
        return ax, ay

    def soft(self, cx, cy, ax, ay):
        radius = f32(np.sqrt(f32(ax * ay)) * f32(256))
        dx = (self.grid[None, :] - cx) / ax
        dy = (self.grid[:, None] - cy) / ay
        t = (f32(1) - np.sqrt(dx * dx + dy * dy)) * radius / f32(10)
        return np.where(t > 0, smoothstep(np.minimum(t, f32(1))), f32(0)).astype(f32)

    def pi_values(self, kp):
        p = self.p
        x, y, mx, my, hx, hy = self.lip_stats(kp)
        px, py, down = f32(p["pad_x"]), f32(p["pad_y"]), f32(p["down"])
        scale = f32(1)
        cy = f32(my + down)
        if p["corner_recovery"]:
            ax, ay = self.axes(hx, hy, px, py, 0.1, f32(1))
            radius = f32(np.sqrt(f32(ax * ay)) * f32(256))
            r = np.sqrt(((x - mx) / ax) ** 2 + ((y - cy) / ay) ** 2).astype(f32).max()
            scale = max(f32(1), f32(f32(5) / radius + r))
        ax, ay = self.axes(hx, hy, px, py, 0.1, scale)
        lip = self.soft(mx, cy, ax, ay)
        gx, gy = self.axes(hx, hy, f32(0), f32(0), 0.004, f32(p["gate_scale"]))
        opening = smoothstep(np.array([(hy - f32(0.02)) / f32(0.01)], dtype=f32))[0]
        gate = self.soft(mx, my, gx, gy) * opening
        boxes = [self.ell_box(mx, cy, ax, ay), self.ell_box(mx, my, gx, gy)]
        return np.maximum(lip, gate), boxes

    def ell_box(self, cx, cy, ax, ay):
        n, h = self.n, (self.n - 1) / 2.0
        x0 = max(math.floor((float(cx) - float(ax) + 1.0) * h) - 1, 0)
        y0 = max(math.floor((float(cy) - float(ay) + 1.0) * h) - 1, 0)
        x1 = max(min(math.ceil((float(cx) + float(ax) + 1.0) * h) + 2, n), x0)
        y1 = max(min(math.ceil((float(cy) + float(ay) + 1.0) * h) + 2, n), y0)
        return x0, y0, x1, y1


def polygon(p, kp):
    n, idx = p["canvas"], p["lip_idx"]
    px = [(float(kp[k, 0]) + 1.0) * n / 2.0 for k in idx]
    py = [(float(kp[k, 1]) + 1.0) * n / 2.0 for k in idx]
    mx, my = sum(px) / len(px), sum(py) / len(py)
    hx = max([1e-6] + [abs(v - mx) for v in px])
    hy = max([1e-6] + [abs(v - my) for v in py])
    return [(hx * tx + mx, hy * ty + my) for tx, ty in p["template"]]


def inside_mask(verts, x0, y0, w, h):
    """Outline by Bresenham, interior by even-odd scanlines in 16.16 fixed point."""
    out = np.zeros((h, w), dtype=np.uint8)
    pts = [(int(np.rint(x)) - x0, int(np.rint(y)) - y0) for x, y in verts]
    n = len(pts)
    for k in range(n):
        (xa, ya), (xb, yb) = pts[k], pts[(k + 1) % n]
        dx, dy = abs(xb - xa), -abs(yb - ya)
        sx, sy = (1 if xa < xb else -1), (1 if ya < yb else -1)
        err = dx + dy
        while True:
            if 0 <= xa < w and 0 <= ya < h:
                out[ya, xa] = 255
            if xa == xb and ya == yb:
                break
            e2 = 2 * err
            if e2 >= dy:
                err += dy
                xa += sx
            if e2 <= dx:
                err += dx
                ya += sy
    for row in range(h):
        xs = []
        for k in range(n):
            (xa, ya), (xb, yb) = pts[k], pts[(k + 1) % n]
            if ya == yb:
                continue
            if ya > yb:
                xa, ya, xb, yb = xb, yb, xa, ya
            if not ya <= row < yb:
                continue
            num = (xb - xa) * 65536
            step = abs(num) // (yb - ya) * (1 if num >= 0 else -1)  # truncating division
            xs.append(xa * 65536 + (row - ya) * step)
        xs.sort()
        for k in range(0, len(xs) - 1, 2):
            lo = max(-((-xs[k]) // 65536), 0)
            hi = min(xs[k + 1] // 65536, w - 1)
            if lo <= hi:
                out[row, lo:hi + 1] = 255
    return out


def chamfer(inside):
    h, w = inside.shape
    a, b = f32(0.955), f32(1.3693)
    d = np.where(inside > 0, f32(0), f32(1e10)).astype(f32)
    for y in range(h):
        for x in range(w):
            v = d[y, x]
            if x > 0:
                v = min(v, d[y, x - 1] + a)
            if y > 0:
                v = min(v, d[y - 1, x] + a)
                if x > 0:
                    v = min(v, d[y - 1, x - 1] + b)
                if x + 1 < w:
                    v = min(v, d[y - 1, x + 1] + b)
            d[y, x] = v
    for y in range(h - 1, -1, -1):
        for x in range(w - 1, -1, -1):
            v = d[y, x]
            if x + 1 < w:
                v = min(v, d[y, x + 1] + a)
            if y + 1 < h:
                v = min(v, d[y + 1, x] + a)
                if x + 1 < w:
                    v = min(v, d[y + 1, x + 1] + b)
                if x > 0:
                    v = min(v, d[y + 1, x - 1] + b)
            d[y, x] = v
    return d


def delivered(p, masks, kp):
    n, feather = p["canvas"], f32(p["feather"])
    verts = polygon(p, kp)
    m = feather + 2.0
    xs, ys = [v[0] for v in verts], [v[1] for v in verts]
    x0 = max(math.floor(min(xs) - m), 0)
    y0 = max(math.floor(min(ys) - m), 0)
    x1 = max(min(math.ceil(max(xs) + m) + 1, n), x0)
    y1 = max(min(math.ceil(max(ys) + m) + 1, n), y0)
    out = np.zeros((n, n), dtype=np.uint8)
    if x1 <= x0 or y1 <= y0:
        return out
    d = chamfer(inside_mask(verts, x0, y0, x1 - x0, y1 - y0))
    t = f32(1) - d / feather
    contour = np.where(t > 0, smoothstep(t), f32(0)).astype(f32)
    values, boxes = masks.pi_values(kp)
    bx0, by0 = min(b[0] for b in boxes), min(b[1] for b in boxes)
    bx1, by1 = max(b[2] for b in boxes), max(b[3] for b in boxes)
    cx0, cy0, cx1, cy1 = max(x0, bx0), max(y0, by0), min(x1, bx1), min(y1, by1)
    for y in range(cy0, cy1):
        for x in range(cx0, cx1):
            c = contour[y - y0, x - x0]
            if c > 0:
                out[y, x] = quantise(np.array([min(c, values[y, x])], dtype=f32))[0]
    return out


def main():
    d = sys.argv[1]
    with open(os.path.join(d, "params.json")) as f:
        p = json.load(f)
    kps = np.fromfile(os.path.join(d, "kp.f32"), dtype="<f4").reshape(-1, 21, 3)
    masks = Masks(p)
    with open(os.path.join(d, "pi.u8"), "wb") as f_pi, \
            open(os.path.join(d, "delivered.u8"), "wb") as f_del:
        for kp in kps:
            f_pi.write(quantise(masks.pi_values(kp)[0]).tobytes())
            f_del.write(delivered(p, masks, kp).tobytes())


if __name__ == "__main__":
    main()
