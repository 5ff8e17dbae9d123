"""The teeth-borrow members of a bundle: which of the four members it carries (TesseraCarriage),
the loaded members (TesseraMembers), and a batch run of the teeth pass (tessera_run)."""

import ctypes
import subprocess
from typing import NamedTuple

import numpy as np

from . import _arrays as A
from ._errors import ArgumentError, Error
from ._handle import Resource
from ._lib import lib

_ERR_LEN = 4096

STAMP_KEYS = ("canvas_w", "canvas_h", "window_x0", "window_y0", "window_w", "window_h", "pad",
              "band_r0", "band_r1", "band_c0", "band_c1", "shift_margin")


class Stamp(NamedTuple):
    """The compose geometry stamp (twelve integers, in this order)."""

    canvas_w: int
    canvas_h: int
    window_x0: int
    window_y0: int
    window_w: int
    window_h: int
    pad: int
    band_r0: int
    band_r1: int
    band_c0: int
    band_c1: int
    shift_margin: int

    @property
    def band_h(self):
        return self.band_r1 - self.band_r0 + 2 * self.shift_margin

    @property
    def band_w(self):
        return self.band_c1 - self.band_c0 + 2 * self.shift_margin


class TesseraParts(NamedTuple):
    """What the teeth pass needs of the members, for callers that hold them themselves."""

    n_donors: int
    cent: np.ndarray  # float64 (n_donors, 2)
    c_canon: np.ndarray  # float64 (2,)
    aperture: np.ndarray  # float64 (n_donors,)
    stamp: Stamp
    head_pt: bytes
    head_json: str
    manifest_json: str = ""


class _Checked(NamedTuple):
    bands: np.ndarray
    n_donors: int
    cent: np.ndarray
    c_canon: np.ndarray
    aperture: np.ndarray
    stamp: np.ndarray
    head_pt: bytes
    head_json: bytes
    manifest_json: bytes


def checked_parts(where, members, bands):
    """The members' parts and the bands as the C functions read them, every size checked."""
    if isinstance(members, TesseraMembers):
        members = members.parts()
    try:
        n = A.integer(where, "n_donors", members.n_donors)
        stamp = Stamp(*(A.integer(where, "stamp", v) for v in members.stamp))
    except (AttributeError, TypeError):
        raise ArgumentError("%s: members must be a TesseraMembers or TesseraParts" %
                            where) from None
    cent = A.as_array(where, "cent", members.cent, np.float64, size=2 * max(n, 0))
    aperture = A.as_array(where, "aperture", members.aperture, np.float64, size=max(n, 0))
    c_canon = A.as_array(where, "c_canon", members.c_canon, np.float64, size=2)
    if not isinstance(members.head_pt, (bytes, bytearray)):
        raise ArgumentError("%s: head_pt must be bytes" % where)
    if stamp.band_h < 1 or stamp.band_w < 1:
        raise ArgumentError("%s: the stamp yields a non-positive donor band (%dx%d)" %
                            (where, stamp.band_w, stamp.band_h))
    band_bytes = max(n, 0) * stamp.band_h * stamp.band_w * 3
    bands = A.as_array(where, "bands", bands, np.uint8, size=band_bytes)
    return _Checked(bands, n, cent, c_canon, aperture, np.array(stamp, np.int32),
                    bytes(members.head_pt), A.text(members.head_json, where, "head_json"),
                    A.text(members.manifest_json, where, "manifest_json"))


def slot_keys():
    """The four member slot keys, in slot order."""
    L = lib()
    return tuple(A.decode(L.le_tessera_slot_key(i)) for i in range(L.le_tessera_slot_count()))


class TesseraCarriage(Resource):
    """Which tessera members a bundle carries. Never fails for a bundle that lacks them: it then
    reports them missing."""

    _what = "tessera carriage"

    def __init__(self, bundle):
        where = "TesseraCarriage"
        L = lib()
        ptr = L.le_tessera_carriage_open(A.text(bundle, where, "bundle"))
        if not ptr:
            raise Error("le_tessera_carriage_open: out of memory")
        self._own(ptr, L.le_tessera_carriage_close)

    @property
    def complete(self):
        return self._call("TesseraCarriage.complete", lib().le_tessera_carriage_complete) == 1

    @property
    def declared(self):
        """True when the manifest has a tessera block."""
        return self._call("TesseraCarriage.declared", lib().le_tessera_carriage_declared) == 1

    @property
    def missing(self):
        """Slot keys of the members whose file cannot be opened, in slot order."""
        where = "TesseraCarriage.missing"
        L = lib()
        with self._locked(where) as h:
            n = L.le_tessera_carriage_missing_count(h)
            return tuple(A.decode(L.le_tessera_carriage_missing(h, i)) for i in range(n))

    def path(self, slot_key):
        """The resolved path of a slot ("" for an unknown slot key)."""
        where = "TesseraCarriage.path"
        key = A.text(slot_key, where, "slot_key")
        with self._locked(where) as h:
            return A.decode(lib().le_tessera_carriage_path(h, key))

    @property
    def paths(self):
        return {k: self.path(k) for k in slot_keys()}


def _text_field(name):
    fn = "le_tessera_members_" + name
    return property(lambda self: A.decode(self._call("TesseraMembers." + name, getattr(lib(), fn))),
                    doc="The members' %s text." % name)


class TesseraMembers(Resource):
    """The four tessera members of a bundle, loaded and cross-checked."""

    _what = "tessera members"

    def __init__(self, bundle_dir):
        where = "TesseraMembers"
        L = lib()
        err = ctypes.create_string_buffer(_ERR_LEN)
        ptr = L.le_tessera_members_open(A.text(bundle_dir, where, "bundle_dir"), err, _ERR_LEN)
        if not ptr:
            raise Error(A.decode(err.value) or "le_tessera_members_open: failed")
        self._own(ptr, L.le_tessera_members_close)

    def _int(self, name):
        return self._call("TesseraMembers." + name, getattr(lib(), "le_tessera_members_" + name))

    n_donors = property(lambda self: self._int("n_donors"))
    band_w = property(lambda self: self._int("band_w"))
    band_h = property(lambda self: self._int("band_h"))
    band_bytes = property(lambda self: self._int("band_bytes"))

    def _doubles(self, name, count):
        where = "TesseraMembers." + name
        with self._locked(where) as h:
            p = getattr(lib(), "le_tessera_members_" + name)(h)
            return A.view(p, (count,), np.float64).copy() if p and count else np.zeros(0)

    @property
    def cent(self):
        """Per donor an (x, y) pair: float64 (n_donors, 2)."""
        return self._doubles("cent", 2 * self.n_donors).reshape(-1, 2)

    @property
    def aperture(self):
        return self._doubles("aperture", self.n_donors)

    @property
    def c_canon(self):
        return self._doubles("c_canon", 2)

    @property
    def stamp(self):
        with self._locked("TesseraMembers.stamp") as h:
            p = lib().le_tessera_members_stamp(h)
            return Stamp(*(int(v) for v in A.view(p, (12,), np.int32)))

    @property
    def head_pt(self):
        """The head weights file, as bytes."""
        L = lib()
        with self._locked("TesseraMembers.head_pt") as h:
            p, n = L.le_tessera_members_head_pt(h), L.le_tessera_members_head_pt_len(h)
            return ctypes.string_at(p, n) if p and n else b""

    head_json = _text_field("head_json")
    manifest_json = _text_field("manifest_json")
    bank_track_path = _text_field("bank_track_path")
    bank_container = _text_field("bank_container")
    bank_codec = _text_field("bank_codec")
    bank_pix_fmt = _text_field("bank_pix_fmt")
    bank_packing = _text_field("bank_packing")

    def parts(self):
        return TesseraParts(self.n_donors, self.cent, self.c_canon, self.aperture, self.stamp,
                            self.head_pt, self.head_json, self.manifest_json)

    def reorder(self, track):
        """The decoded bank track (n_donors frames of band_h x band_w RGB, in track order) in
        donor-slot order: uint8 (n_donors, band_h, band_w, 3)."""
        where = "TesseraMembers.reorder"
        n, bh, bw = self.n_donors, self.band_h, self.band_w
        track = A.as_array(where, "track", track, np.uint8, size=n * bh * bw * 3)
        out = np.empty((n, bh, bw, 3), np.uint8)
        err = ctypes.create_string_buffer(_ERR_LEN)
        with self._locked(where) as h:
            r = lib().le_tessera_members_reorder(h, A.ptr(track), A.ptr(out), err, _ERR_LEN)
        if r != 0:
            raise Error(A.decode(err.value) or "le_tessera_members_reorder: failed")
        return out

    def decode_bank_track(self, ffmpeg="ffmpeg"):
        """The bank track decoded to RGB with the `ffmpeg` program and put in donor-slot order:
        the bands Utterance.attach_tessera takes."""
        where = "TesseraMembers.decode_bank_track"
        n, bh, bw = self.n_donors, self.band_h, self.band_w
        cmd = [ffmpeg, "-v", "error", "-nostdin", "-i", self.bank_track_path, "-map", "0:v:0",
               "-f", "rawvideo", "-pix_fmt", "rgb24", "-"]
        run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        if run.returncode != 0:
            raise Error("%s: %s failed: %s" % (where, ffmpeg, A.decode(run.stderr).strip()))
        frame = bh * bw * 3
        if len(run.stdout) != n * frame:
            raise Error("%s: the bank track decoded to %d bytes, %d donors of %dx%d need %d" %
                        (where, len(run.stdout), n, bw, bh, n * frame))
        return self.reorder(np.frombuffer(run.stdout, np.uint8))


def tessera_run(members, bands, crops, pis, shifts=None):
    """Runs frames through a teeth pass at once: crops uint8 (n, canvas_h, canvas_w, 3), pis
    uint8 (n, canvas_h, canvas_w), shifts int32 (n, 2) or None (a first value of -10000 marks a
    frame without one). Returns (windows uint8 (n, window_h, window_w, 3), skipped bool (n,))."""
    where = "tessera_run"
    L = lib()
    p = checked_parts(where, members, bands)
    s = Stamp(*p.stamp)
    crops = A.as_array(where, "crops", crops, np.uint8, shape=(None, s.canvas_h, s.canvas_w, 3))
    n = crops.shape[0]
    pis = A.as_array(where, "pis", pis, np.uint8, shape=(n, s.canvas_h, s.canvas_w))
    if s.window_w < 1 or s.window_h < 1:
        raise ArgumentError("%s: the stamp's window %dx%d is empty" % (where, s.window_w,
                                                                       s.window_h))
    windows = np.zeros((n, s.window_h, s.window_w, 3), np.uint8)
    skipped = np.zeros(n, np.int32)
    err = ctypes.create_string_buffer(_ERR_LEN)
    head = (A.ptr(p.bands), p.n_donors, A.ptr(p.cent), A.ptr(p.c_canon), A.ptr(p.aperture),
            A.ptr(p.stamp), p.head_pt, len(p.head_pt), p.head_json, A.ptr(crops), A.ptr(pis))
    tail = (n, A.ptr(windows), A.ptr(skipped), err, _ERR_LEN)
    if shifts is None:
        r = L.le_tessera_run(*head, *tail)
    else:
        shifts = A.as_array(where, "shifts", shifts, np.int32, shape=(n, 2))
        r = L.le_tessera_run_shift(*head, A.ptr(shifts), *tail)
    if r != 0:
        raise Error(A.decode(err.value) or "le_tessera_run: failed")
    return windows, skipped.astype(bool)
