"""The core context (one bundle loaded for rendering), the prior player and the bundle queries."""

import ctypes
import math
import os
import weakref

import numpy as np

from . import _arrays as A
from ._errors import ArgumentError, Error
from ._handle import Resource
from ._lib import lib


def _core_error(fallback):
    return Error(A.decode(lib().le_last_error()) or fallback)


def version():
    """The loaded library's version, "major.minor.patch"."""
    return A.decode(lib().le_version())


def host_kp_rows():
    """Keypoint rows per frame (21 rows of x, y, z)."""
    return lib().le_host_kp_rows()


def library_path():
    """The path of the loaded lible_core."""
    return lib().path


def resolve_bundle(bundle):
    """The bundle directory Context would use for `bundle` (unpacking a container once)."""
    L = lib()
    b = A.text(bundle, "resolve_bundle", "bundle")
    cap = 4096
    while True:
        buf = ctypes.create_string_buffer(cap)
        if L.le_bundle_resolve_handle(b, buf, cap) == 1:
            return os.fsdecode(buf.value)
        err = A.decode(L.le_last_error())
        if err.endswith("buffer too small") and cap < (1 << 20):
            cap <<= 8
            continue
        raise Error(err or "le_bundle_resolve_handle: failed")


def resolve_member(bundle, member):
    """(path, exists): where member `member` of `bundle` is, as the engine resolves it, and
    whether that path can be opened."""
    L = lib()
    b = A.text(bundle, "resolve_member", "bundle")
    m = A.text(member, "resolve_member", "member")
    for cap in (4096, 1 << 20):
        buf = ctypes.create_string_buffer(cap)
        r = L.le_bundle_resolve_member(b, m, buf, cap)
        if r in (0, 1):
            return os.fsdecode(buf.value), r == 1
    # -1 with a buffer this large is an unpack failure, whose text the call stored.
    raise _core_error("le_bundle_resolve_member: failed")


class Context(Resource):
    """One avatar bundle loaded for rendering (le_ctx).

    Sizes: nt (source frames), width, height, crop, drive_frames. Frames are uint8 arrays of
    shape (height, width, 3); crops float32 (crop, crop, 3) or, with planes=True, the
    renderer's own (3, crop, crop) planes. Every method takes an optional `out` array to fill
    instead of allocating one.

    While an Utterance runs on the context, it renders and pastes with the context's own
    renderer and driver video: the rendering methods are refused until it is closed. close()
    releases the context at once for this program; a session still running on it keeps it
    alive in the library until the session is closed.
    """

    _what = "context"

    def __init__(self, bundle, model="b1", threads=0, ep=None):
        where = "Context"
        L = lib()
        args = (A.text(bundle, where, "bundle"), A.text(model, where, "model"),
                A.integer(where, "threads", threads), A.text(ep, where, "ep", allow_none=True))
        ptr = L.le_create(*args)
        if not ptr:
            raise _core_error("le_create: failed")
        self._own(ptr, L.le_destroy)
        self.nt = L.le_nt(ptr)
        self.width = L.le_width(ptr)
        self.height = L.le_height(ptr)
        self.crop = L.le_crop(ptr)
        self.drive_frames = L.le_drive_frames(ptr)
        self._sessions = weakref.WeakSet()

    @property
    def frame_shape(self):
        return (self.height, self.width, 3)

    def utterance(self, motion_dir, **options):
        """A real-time Utterance session on this context (see Utterance for the options)."""
        from .utterance import Utterance

        return Utterance(self, motion_dir, **options)

    # ---- rendering -------------------------------------------------------------------------

    def _render_call(self, where, fn, *args):
        """fn(*args), unless a session renders on the context (the caller holds the lock)."""
        if any(not s.closed for s in self._sessions):
            raise Error("%s: an Utterance is running on this context and renders with its "
                        "renderer and driver video; close it first" % where)
        return fn(*args)

    def _crop_out(self, where, planes, out):
        c = self.crop
        return A.out_array(where, out, (3, c, c) if planes else (c, c, 3), np.float32)

    def _copy_crop(self, where, address, planes, out):
        if not address:
            raise _core_error(where + ": failed")
        c = self.crop
        planes_view = A.view(address, (3, c, c), np.float32)
        np.copyto(out, planes_view if planes else planes_view.transpose(1, 2, 0))
        return out

    def render_kp_crop(self, si, xs, xd, planes=False, out=None):
        """The face crop of source frame `si` for source keypoints `xs` and driven keypoints
        `xd` (float32, 63 values or (21, 3) each), values in [0, 1]."""
        where = "Context.render_kp_crop"
        si = A.integer(where, "si", si)
        xs, xd = A.keypoints(where, "xs", xs), A.keypoints(where, "xd", xd)
        out = self._crop_out(where, planes, out)
        with self._locked(where) as h:
            p = self._render_call(where, lib().le_render_kp_crop, h, si, A.ptr(xs), A.ptr(xd))
            return self._copy_crop("le_render_kp_crop", p, planes, out)

    def render_drive_crop(self, i, planes=False, out=None):
        """The face crop of idle-loop frame `i` (its own source frame and keypoints)."""
        where = "Context.render_drive_crop"
        i = A.integer(where, "i", i)
        out = self._crop_out(where, planes, out)
        with self._locked(where) as h:
            p = self._render_call(where, lib().le_render_drive_crop, h, i)
            return self._copy_crop("le_render_drive_crop", p, planes, out)

    def paste_crop(self, si, crop, out=None):
        """Driver frame `si` with `crop` pasted in: float32 (3, crop, crop) planes (read in
        place) or (crop, crop, 3) (converted to planes first)."""
        where = "Context.paste_crop"
        si = A.integer(where, "si", si)
        c = self.crop
        a = np.asarray(crop)
        if a.shape == (3, c, c):
            planes = A.as_array(where, "crop", a, np.float32)
        elif a.shape == (c, c, 3):
            hwc = A.as_array(where, "crop", a, np.float32)
            planes = np.ascontiguousarray(hwc.transpose(2, 0, 1))
        else:
            raise ArgumentError("%s: crop must have shape (3, %d, %d) or (%d, %d, 3), got %s" %
                                (where, c, c, c, c, tuple(a.shape)))
        out = A.out_array(where, out, self.frame_shape, np.uint8)
        with self._locked(where) as h:
            ok = self._render_call(where, lib().le_paste_crop, h, si, A.ptr(planes), A.ptr(out),
                                   out.nbytes)
            if ok != 1:
                raise _core_error("le_paste_crop: failed")
        return out

    def _copy_frame(self, where, address, out):
        if not address:
            raise _core_error(where + ": failed")
        np.copyto(out, A.view(address, self.frame_shape, np.uint8))
        return out

    def paste_last(self, si, out=None):
        """Driver frame `si` with the most recent keypoint render pasted in."""
        where = "Context.paste_last"
        si = A.integer(where, "si", si)
        out = A.out_array(where, out, self.frame_shape, np.uint8)
        with self._locked(where) as h:
            p = self._render_call(where, lib().le_paste_last, h, si)
            return self._copy_frame("le_paste_last", p, out)

    def target_frame(self, si, out=None):
        """Driver frame `si` as decoded (a copy)."""
        where = "Context.target_frame"
        si = A.integer(where, "si", si)
        out = A.out_array(where, out, self.frame_shape, np.uint8)
        with self._locked(where) as h:
            p = self._render_call(where, lib().le_target_frame, h, si)
            return self._copy_frame("le_target_frame", p, out)

    def _rgba(self, where, fn, args, out):
        out = A.out_array(where, out, (self.height, self.width, 4), np.uint8)
        with self._locked(where) as h:
            ok = self._render_call(where, fn, h, *args, A.ptr(out), out.nbytes)
            if ok != 1:
                raise _core_error(where + ": failed")
        return out

    def render_kp_rgba(self, si, xs, xd, out=None):
        """Render and paste in one call: (height, width, 4) RGBA bytes, alpha 255."""
        where = "Context.render_kp_rgba"
        si = A.integer(where, "si", si)
        xs, xd = A.keypoints(where, "xs", xs), A.keypoints(where, "xd", xd)
        return self._rgba(where, lib().le_render_kp_rgba, (si, A.ptr(xs), A.ptr(xd)), out)

    def render_drive_rgba(self, i, out=None):
        """Idle-loop frame `i` rendered and pasted: (height, width, 4) RGBA bytes."""
        where = "Context.render_drive_rgba"
        i = A.integer(where, "i", i)
        return self._rgba(where, lib().le_render_drive_rgba, (i,), out)


class Prior(Resource):
    """The bundle's warp-prior video player (le_prior): rows of (3, crop, crop) halves."""

    _what = "prior player"

    def __init__(self, bundle, lookahead=2, history=0):
        where = "Prior"
        L = lib()
        ptr = L.le_prior_open(A.text(bundle, where, "bundle"),
                              A.integer(where, "lookahead", lookahead),
                              A.integer(where, "history", history))
        if not ptr:
            raise _core_error("le_prior_open: failed")
        self._own(ptr, L.le_prior_close)
        self.row_bytes = L.le_prior_row_bytes(ptr)
        self.backend = A.decode(L.le_prior_backend(ptr))
        self.crop = math.isqrt(self.row_bytes // 6)

    def row(self, i, out=None):
        """Prior row `i` as float16 (3, crop, crop) (a uint16 `out` receives the raw halves)."""
        where = "Prior.row"
        i = A.integer(where, "i", i)
        c = self.crop
        out = A.out_array(where, out, (3, c, c), (np.float16, np.uint16))
        with self._locked(where) as h:
            if lib().le_prior_row(h, i, A.ptr(out), out.nbytes) != 1:
                raise _core_error("le_prior_row: failed")
        return out
