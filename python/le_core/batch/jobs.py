"""What a batch renders: the rendering options (le-render's), the clips and their inputs'
fingerprint, and the report's rows."""

import csv
import dataclasses
import hashlib
import json
import math
import os

STATUSES = ("done", "failed", "skipped")


class UsageError(ValueError):
    """A command line or clip list that cannot be run; nothing has been rendered."""


@dataclasses.dataclass(frozen=True)
class RenderOptions:
    """le-render's options, with its defaults; every field but `threads` shapes the picture or
    the sound."""

    engine: str = "utt"
    model: str = "b1"
    motion_ep: str = ""
    silence_timeout: float = 0.0  # 0: the session's default
    crf: int = 20
    max_seconds: float = 0.0  # 0: the whole clip
    skip_frames: int = 0
    gain: float = 1.0
    teeth: bool = False
    threads: int = 0  # the library's rendering threads (0: its own count)

    UTT_ONLY = ("model", "motion_ep", "silence_timeout", "teeth")
    STREAM_ONLY = ("skip_frames", "gain")

    def check(self, given=()):
        """Refuses what le-render refuses; `given` names the options set on the command line."""
        if self.engine not in ("utt", "stream"):
            raise UsageError("--engine: utt or stream")
        if not 0 <= self.crf <= 51:
            raise UsageError("--crf: must be 0 to 51")
        if self.max_seconds < 0 or not math.isfinite(self.max_seconds):
            raise UsageError("--max-seconds: must be positive")
        if self.skip_frames < 0:
            raise UsageError("--skip-frames: must be a whole number >= 0")
        if not math.isfinite(self.gain):
            raise UsageError("--gain: must be finite")
        if self.threads < 0:
            raise UsageError("--threads-per-worker: must be >= 0")
        other = self.UTT_ONLY if self.engine == "stream" else self.STREAM_ONLY
        for name in other:
            if name in given:
                raise UsageError("--%s is not used by --engine %s" % (name.replace("_", "-"),
                                                                      self.engine))
        return self

    def picture(self):
        """The fields that decide the output, for the fingerprint."""
        d = dataclasses.asdict(self)
        del d["threads"]
        return d


@dataclasses.dataclass(frozen=True)
class Clip:
    name: str
    audio: str
    bundle: str
    motion: str  # "" when the stream engine takes the speech encoder from $W2V_ONNX

    def out(self, out_dir):
        return os.path.join(out_dir, self.name + ".mp4")


def _check_name(name, where):
    if not name or name.startswith(".") or "/" in name or "\0" in name:
        raise UsageError("%s: %r is not a usable output name (a file name, not starting with a "
                         "dot)" % (where, name))
    return name


def clips_from_files(paths, bundle, motion):
    """Clips named after their audio files (without the extension)."""
    return [Clip(_check_name(os.path.splitext(os.path.basename(p))[0], p), os.path.abspath(p),
                 bundle, motion) for p in paths]


def clips_from_csv(path, bundle, motion):
    """Clips from a CSV with a header row: columns audio and name, optionally bundle and motion
    (an empty cell takes the command line's). Relative paths are relative to the CSV's
    directory."""
    base = os.path.dirname(os.path.abspath(path))

    def where(p):
        return os.path.normpath(os.path.join(base, p)) if p else ""

    try:
        with open(path, newline="", encoding="utf-8") as f:
            rows = list(csv.DictReader(f))
            header = rows and list(rows[0].keys()) or []
    except OSError as e:
        raise UsageError("cannot read %s: %s" % (path, e.strerror)) from None
    missing = [c for c in ("audio", "name") if c not in header]
    if rows and missing:
        raise UsageError("%s: no column %s (the header row names audio,name[,bundle,motion])" %
                         (path, " or ".join(missing)))
    clips = []
    for line, row in enumerate(rows, start=2):
        at = "%s line %d" % (path, line)
        audio = (row.get("audio") or "").strip()
        if not audio:
            raise UsageError("%s: no audio" % at)
        clips.append(Clip(_check_name((row.get("name") or "").strip(), at), where(audio),
                          where((row.get("bundle") or "").strip()) or bundle,
                          where((row.get("motion") or "").strip()) or motion))
    return clips


def check_clips(clips, options):
    """Refuses a list whose outputs would collide or that lacks a bundle or a motion
    directory."""
    if not clips:
        raise UsageError("no clips: give audio files or --list clips.csv")
    seen = {}
    for c in clips:
        if c.name in seen:
            raise UsageError("two clips are named %r (%s and %s): their outputs would collide" %
                             (c.name, seen[c.name], c.audio))
        seen[c.name] = c.audio
        if not c.bundle:
            raise UsageError("clip %r has no bundle: --bundle or a bundle column" % c.name)
        if not c.motion and (options.engine == "utt" or not os.environ.get("W2V_ONNX")):
            raise UsageError("clip %r has no motion directory: --motion or a motion column%s" %
                             (c.name, "" if options.engine == "utt" else " (or $W2V_ONNX)"))
    return clips


# ---- fingerprint -------------------------------------------------------------------------


def _file_digest(path, h):
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)


def _tree_stamp(path, h):
    """Every file under `path` (or `path` itself) by relative name, size and modification
    time: a changed, added or removed member changes the stamp."""
    if not path:
        h.update(b"-\0")
        return
    if os.path.isfile(path):
        st = os.stat(path)
        h.update(("%s\0%d\0%d\0" % (path, st.st_size, st.st_mtime_ns)).encode())
        return
    h.update(("%s\0" % path).encode())
    for root, dirs, files in os.walk(path):
        dirs.sort()
        for name in sorted(files):
            p = os.path.join(root, name)
            try:
                st = os.stat(p)
            except OSError:
                continue
            h.update(("%s\0%d\0%d\0" % (os.path.relpath(p, path), st.st_size,
                                        st.st_mtime_ns)).encode())


def inputs_stamp(path):
    """The stamp of one input tree alone (the sessions cache keys on it)."""
    h = hashlib.sha256()
    _tree_stamp(path, h)
    return h.hexdigest()


def fingerprint(clip, options, encoder, version):
    """What the output of `clip` depends on: the audio's bytes, the bundle's and the motion
    directory's files, the speech encoder, the options and the library's version."""
    h = hashlib.sha256()
    h.update(json.dumps({"options": options.picture(), "version": version},
                        sort_keys=True).encode())
    _file_digest(clip.audio, h)
    for tree in (clip.bundle, clip.motion, encoder):
        _tree_stamp(tree, h)
    return h.hexdigest()


# ---- report ------------------------------------------------------------------------------


def row(clip, status, **fields):
    """One clip's line of the report."""
    r = {"name": clip.name, "audio": clip.audio, "status": status, "frames": 0,
         "audio_seconds": 0.0, "render_seconds": 0.0, "worker": "", "opened_session": False,
         "error": ""}
    r.update(fields)
    return r


def summarize(rows, wall_seconds):
    counts = {s: sum(1 for r in rows if r["status"] == s) for s in STATUSES}
    audio = sum(r["audio_seconds"] for r in rows if r["status"] == "done")
    return dict(counts, clips=len(rows), audio_hours=audio / 3600.0, wall_seconds=wall_seconds,
                real_time_factor=wall_seconds / audio if audio > 0 else None)


def summary_line(s):
    rtf = ("real-time factor %.3f (wall time / audio rendered)" % s["real_time_factor"]
           if s["real_time_factor"] is not None else "real-time factor - (no audio rendered)")
    return ("le_core.batch: %d done, %d failed, %d skipped of %d clips; %.4f h of audio "
            "rendered in %.1f s wall time; %s" % (s["done"], s["failed"], s["skipped"], s["clips"],
                                                 s["audio_hours"], s["wall_seconds"], rtf))


def write_report(out_dir, rows, summary, options):
    """DIR/report.json, written whole (a temporary name, then renamed)."""
    path = os.path.join(out_dir, "report.json")
    tmp = path + ".part"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump({"options": dataclasses.asdict(options), "clips": rows, "summary": summary}, f,
                  indent=2)
        f.write("\n")
    os.replace(tmp, path)
    return path
