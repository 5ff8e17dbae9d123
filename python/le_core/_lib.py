"""Finding and loading lible_core, and the C prototypes, declared once.

The prototypes below are the C interface's own declarations, written as C and turned into
ctypes signatures by a small parser (the same parser lets the tests compare them with the
public headers). A library that does not export every one of them is refused: it is not a
build this package can drive.

The library is looked for, in order: the file or directory named by LE_CORE_LIB (then the only
candidate); the library recorded when the package was installed (_installed.py: by
`cmake --install`, next to the installed library, or by `pip install` from a built checkout,
that checkout's build tree); lible_core.so.0 beside the package; the build tree of the source
checkout the package is imported from (<checkout>/build); the library directory pkg-config
reports for le_core; the system's loader path.
"""

import ctypes
import os
import re
import subprocess
import threading

from ._errors import Error

SONAME = "lible_core.so.0"

# Every family of the C interface.
PROTOTYPES = """
const char* le_version(void);
const char* le_last_error(void);
int le_host_kp_rows(void);
void le_set_log_callback(le_log_fn fn, void* user);
void le_set_log_level(int level);
int le_bundle_resolve_member(const char* bundle, const char* member, char* out, size_t cap);
int le_bundle_resolve_handle(const char* bundle, char* out, size_t cap);

le_ctx* le_create(const char* bundle_dir, const char* model_key, int threads, const char* ep);
void le_destroy(le_ctx* ctx);
int le_nt(const le_ctx* ctx);
int le_width(const le_ctx* ctx);
int le_height(const le_ctx* ctx);
int le_crop(const le_ctx* ctx);
int le_drive_frames(const le_ctx* ctx);
const float* le_render_kp_crop(le_ctx* ctx, int si, const float* xs, const float* xd);
const float* le_render_drive_crop(le_ctx* ctx, int i);
int le_paste_crop(le_ctx* ctx, int si, const float* crop, uint8_t* out, size_t cap);
const uint8_t* le_paste_last(le_ctx* ctx, int si);
int le_render_kp_rgba(le_ctx* ctx, int si, const float* xs, const float* xd, uint8_t* out,
                      size_t cap);
int le_render_drive_rgba(le_ctx* ctx, int i, uint8_t* out, size_t cap);
const uint8_t* le_target_frame(le_ctx* ctx, int si);

le_prior* le_prior_open(const char* bundle_dir, int lookahead, int history);
int le_prior_row(le_prior* prior, int i, uint16_t* out, size_t cap);
size_t le_prior_row_bytes(const le_prior* prior);
const char* le_prior_backend(const le_prior* prior);
void le_prior_close(le_prior* prior);

const char* le_utt_last_error(void);
le_utt* le_utt_create(le_ctx* ctx, const le_utt_opts* opts);
le_utt* le_utt_open(le_ctx* ctx, const char* motion_dir);
void le_utt_destroy(le_utt* utt);
int le_utt_ready(le_utt* utt);
int le_utt_push_audio(le_utt* utt, const int16_t* pcm, int n);
void le_utt_end_utterance(le_utt* utt);
void le_utt_interrupt(le_utt* utt);
int le_utt_frames_available(le_utt* utt);
int le_utt_pull_frame(le_utt* utt, uint8_t* dst, size_t size, le_utt_frame_info* info);
void le_utt_get_stats(le_utt* utt, le_utt_stats* out);
int le_utt_render_status(le_utt* utt, char* buf, int len, uint64_t* failures);

const char* le_a2x_last_error(void);
le_a2x* le_a2x_create(const char* bundle, int threads);
void le_a2x_destroy(le_a2x* engine);
int le_a2x_push(le_a2x* engine, const float* pcm, int n);
void le_a2x_finish(le_a2x* engine);
void le_a2x_reset(le_a2x* engine, int start, int dir, int loop);
int le_a2x_avail(le_a2x* engine);
int le_a2x_pull(le_a2x* engine, int* srcIdx, float* base, float* kp, int max);
int le_a2x_pull_wn(le_a2x* engine, int* srcIdx, float* base, float* kp, float* wn, int max);
int le_a2x_total(const le_a2x* engine);
int le_a2x_width(const le_a2x* engine);
int le_a2x_nt(const le_a2x* engine);
void le_a2x_set_eager(le_a2x* engine, int eager);
int le_a2x_deltas(le_a2x* engine, const float* pcm, int n, float* out, int maxFrames);
int le_a2x_deltas_wn(le_a2x* engine, const float* pcm, int n, float* out, float* wn,
                     int maxFrames);
int le_a2x_preload_w2v(const char* path);

const char* le_motion_last_error(void);
le_motion* le_motion_create(const char* motion_dir, int threads, const char* ep);
void le_motion_destroy(le_motion* m);
int le_motion_nt(const le_motion* m);
void le_motion_reset(le_motion* m, int start, int dir, int loop);
void le_motion_set_eager(le_motion* m, int eager);
int le_motion_push(le_motion* m, const float* pcm, int n);
void le_motion_finish(le_motion* m);
int le_motion_avail(le_motion* m);
int le_motion_pull(le_motion* m, int* srcIdx, float* base, float* kp, int max);
int le_motion_total(const le_motion* m);

void le_set_ffmpeg_log(int on);
void le_utt_config_init(le_utt_config* cfg);
le_utt* le_utt_create_with(le_ctx* ctx, const le_utt_config* cfg);
int le_utt_frame_size(le_utt* utt, int* w, int* h);
int le_utt_pull_frame_wait(le_utt* utt, uint8_t* dst, size_t size, le_utt_frame_info* info,
                           int timeout_ms);

const char* le_stream_last_error(void);
le_stream* le_stream_create(const char* bundle, const char* encoderPath, int threads,
                            int skipFrames, float gain);
int le_stream_run(le_stream* s, const float* pcm, int n, le_stream_frame_fn cb, void* user);
int le_stream_width(const le_stream* s);
int le_stream_height(const le_stream* s);
void le_stream_destroy(le_stream* s);

const char* le_fca_last_error(void);
le_fca* le_fca_create(const char* encoderPath, const char* decoderPath, int threads);
void le_fca_destroy(le_fca* fca);
int le_fca_deltas(le_fca* fca, const float* pcm, int n, float* out, int maxFrames);

int le_tessera_slot_count(void);
const char* le_tessera_slot_key(int i);
le_tessera_carriage* le_tessera_carriage_open(const char* bundle);
void le_tessera_carriage_close(le_tessera_carriage* h);
int le_tessera_carriage_complete(const le_tessera_carriage* h);
int le_tessera_carriage_declared(const le_tessera_carriage* h);
const char* le_tessera_carriage_path(le_tessera_carriage* h, const char* slot_key);
int le_tessera_carriage_missing_count(const le_tessera_carriage* h);
const char* le_tessera_carriage_missing(const le_tessera_carriage* h, int i);
le_tessera_members* le_tessera_members_open(const char* bundle_dir, char* err, int err_len);
void le_tessera_members_close(le_tessera_members* h);
int le_tessera_members_n_donors(const le_tessera_members* h);
int le_tessera_members_band_w(const le_tessera_members* h);
int le_tessera_members_band_h(const le_tessera_members* h);
uint64_t le_tessera_members_band_bytes(const le_tessera_members* h);
const double* le_tessera_members_cent(const le_tessera_members* h);
const double* le_tessera_members_aperture(const le_tessera_members* h);
const double* le_tessera_members_c_canon(const le_tessera_members* h);
const int32_t* le_tessera_members_stamp(const le_tessera_members* h);
const uint8_t* le_tessera_members_head_pt(const le_tessera_members* h);
uint32_t le_tessera_members_head_pt_len(const le_tessera_members* h);
const char* le_tessera_members_head_json(const le_tessera_members* h);
const char* le_tessera_members_manifest_json(const le_tessera_members* h);
const char* le_tessera_members_bank_track_path(const le_tessera_members* h);
const char* le_tessera_members_bank_container(const le_tessera_members* h);
const char* le_tessera_members_bank_codec(const le_tessera_members* h);
const char* le_tessera_members_bank_pix_fmt(const le_tessera_members* h);
const char* le_tessera_members_bank_packing(const le_tessera_members* h);
int le_tessera_members_reorder(const le_tessera_members* h, const uint8_t* track,
                               uint8_t* donor_out, char* err, int err_len);
int le_tessera_members_decode_bank(const le_tessera_members* h, uint8_t* donor_out, char* err,
                                   int err_len);
int32_t le_tessera_run(const uint8_t* bands, int32_t n_donors, const double* cent,
                       const double* c_canon, const double* aperture, const int32_t* stamp,
                       const uint8_t* head_pt, int32_t head_pt_len, const char* head_json,
                       const uint8_t* crops, const uint8_t* pis, int32_t n_frames,
                       uint8_t* out_windows, int32_t* out_skipped, char* err, int32_t err_len);
int32_t le_tessera_run_shift(const uint8_t* bands, int32_t n_donors, const double* cent,
                             const double* c_canon, const double* aperture,
                             const int32_t* stamp, const uint8_t* head_pt,
                             int32_t head_pt_len, const char* head_json, const uint8_t* crops,
                             const uint8_t* pis, const int32_t* shifts, int32_t n_frames,
                             uint8_t* out_windows, int32_t* out_skipped, char* err,
                             int32_t err_len);

int le_utt_tessera_attach(le_utt* utt, const uint8_t* bands, int n_donors, const double* cent,
                          const double* c_canon, const double* aperture,
                          const int32_t* stamp, const uint8_t* head_pt, int head_pt_len,
                          const char* head_json, const char* manifest_json, char* err,
                          int err_len);
int le_utt_tessera_stats(le_utt* utt, uint64_t* n_borrowed, uint64_t* n_skipped, char* text,
                         int text_len);
int le_utt_tessera_synth_w(le_utt* utt, double* mean, double* max, uint64_t* n_frames);
int le_utt_tessera_geometry(le_utt* utt, char* buf, int buf_len);
"""

# Callback typedefs of the prototypes above (passed as plain pointers).
FUNCTION_TYPEDEFS = {"le_log_fn", "le_stream_frame_fn"}

# void (*)(int level, const char* line, void* user)
LOG_FN = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p)
# (void* user, int frame, const uint8_t* rgb, int width, int height). The library's callback
# returns nothing; this one returns 1 once a Python callback has raised, which a void caller
# ignores (the value only sits in the return register) and a caller reading it could stop on.
STREAM_FRAME_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p,
                                   ctypes.c_int, ctypes.c_int)


# ---- A small parser of C prototypes ----------------------------------------------------------

_SCALARS = {
    "void": ("void", None),
    "int": ("i32", ctypes.c_int),
    "int32_t": ("i32", ctypes.c_int32),
    "unsigned": ("u32", ctypes.c_uint),
    "unsigned int": ("u32", ctypes.c_uint),
    "uint32_t": ("u32", ctypes.c_uint32),
    "int64_t": ("i64", ctypes.c_int64),
    "long long": ("i64", ctypes.c_longlong),
    "long": ("i64", ctypes.c_long),
    "uint64_t": ("u64", ctypes.c_uint64),
    "size_t": ("u64", ctypes.c_size_t),
    "unsigned long": ("u64", ctypes.c_ulong),
    "float": ("f32", ctypes.c_float),
    "double": ("f64", ctypes.c_double),
}

_DECL = re.compile(r"^(?P<ret>.*?)\b(?P<name>le_\w+)\s*\((?P<params>.*)\)$", re.S)


def _strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def _split_params(params):
    out, depth, cur = [], 0, ""
    for ch in params:
        if ch == "," and depth == 0:
            out.append(cur)
            cur = ""
            continue
        depth += ch == "("
        depth -= ch == ")"
        cur += ch
    out.append(cur)
    out = [p.strip() for p in out if p.strip()]
    return [] if out == ["void"] else out


def _param_type(param):
    """The type part of one parameter declaration (its name dropped)."""
    if "(*" in param.replace(" ", ""):
        return "void (*)"
    m = re.match(r"^(.*?[\s*])(\w+)$", param)
    return m.group(1) if m and m.group(2) not in _SCALARS else param


def kind_of(ctype, pointer_typedefs=FUNCTION_TYPEDEFS):
    """The ABI kind of a C type: "ptr", "void" or a scalar code such as "i32" or "u64"."""
    t = ctype.replace("const", " ")
    if "*" in t:
        return "ptr"
    base = " ".join(t.split())
    if base in pointer_typedefs:
        return "ptr"
    if base not in _SCALARS:
        raise ValueError("unknown C type '%s'" % ctype.strip())
    return _SCALARS[base][0]


def parse_prototypes(text, pointer_typedefs=FUNCTION_TYPEDEFS):
    """{name: (return kind, [param kinds], return C type, [param C types])} of the function
    declarations in `text`: all of them, or in a header only those marked LE_API.
    `pointer_typedefs` names the typedefs that are pointers (callbacks among them)."""
    out = {}
    text = "\n".join(ln for ln in _strip_comments(text).splitlines()
                     if not ln.lstrip().startswith("#"))
    header = "LE_API" in text
    for decl in text.split(";"):
        if header:
            if "LE_API" not in decl:
                continue
            decl = decl[decl.rindex("LE_API") + len("LE_API"):]
        m = _DECL.match(" ".join(decl.split()))
        if not m:
            continue
        ret = m.group("ret").strip()
        params = [_param_type(p) for p in _split_params(m.group("params"))]
        out[m.group("name")] = (kind_of(ret, pointer_typedefs),
                                [kind_of(p, pointer_typedefs) for p in params], ret, params)
    return out


def _ctype(ctype, is_return):
    t = " ".join(ctype.replace("const", " ").split())
    if t in ("char *", "char*") and (is_return or "const" in ctype):
        return ctypes.c_char_p
    if kind_of(ctype) == "ptr":
        return ctypes.c_void_p
    return _SCALARS[t][1]


# ---- The library ----------------------------------------------------------------------------


class Library:
    """lible_core with its prototypes bound; functions are attributes (lib.le_create)."""

    def __init__(self, path):
        self.path = path
        self.cdll = ctypes.CDLL(path)
        for name, (_, _, ret, params) in parse_prototypes(PROTOTYPES).items():
            try:
                fn = getattr(self.cdll, name)
            except AttributeError:
                raise Error("%s does not export %s: not a build of le_core this package can "
                            "drive" % (path, name)) from None
            fn.restype = _ctype(ret, True)
            fn.argtypes = [_ctype(p, False) for p in params]
            setattr(self, name, fn)


def _package_dir():
    return os.path.dirname(os.path.abspath(__file__))


def _pkg_config_libdir():
    """The library directory pkg-config reports for le_core, or None."""
    try:
        run = subprocess.run(["pkg-config", "--variable=libdir", "le_core"],
                             capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.SubprocessError):
        return None
    libdir = run.stdout.strip()
    return libdir if run.returncode == 0 and libdir else None


def candidates():
    """The paths to try, in order, each with the reason it is tried (a generator: pkg-config
    is asked only when every place before it failed)."""
    env = os.environ.get("LE_CORE_LIB")
    if env:
        # An explicit choice is the only candidate: never fall back to another library.
        path = os.path.join(env, SONAME) if os.path.isdir(env) else env
        yield (os.path.abspath(path) if os.sep in path else path, "LE_CORE_LIB")
        return
    here = _package_dir()
    try:
        from . import _installed  # written at install time
        yield (os.path.normpath(os.path.join(here, _installed.LIBDIR, SONAME)),
               getattr(_installed, "WHAT", "installed"))
    except ImportError:
        pass
    yield (os.path.join(here, SONAME), "beside the package")
    yield (os.path.normpath(os.path.join(here, "..", "..", "build", SONAME)), "build tree")
    libdir = _pkg_config_libdir()
    if libdir:
        yield (os.path.join(libdir, SONAME), "pkg-config le_core")
    yield (SONAME, "system loader path")


_lock = threading.Lock()
_lib = None


def _load():
    tried = []
    for path, why in candidates():
        if os.sep in path and not os.path.exists(path):
            tried.append("%s (%s): no such file" % (path, why))
            continue
        try:
            return Library(path)
        except OSError as e:
            tried.append("%s (%s): %s" % (path, why, e))
    raise Error("cannot load %s; tried: %s. Set LE_CORE_LIB to the library file or its "
                "directory" % (SONAME, "; ".join(tried)))


def lib():
    """The loaded library (loaded on first use; its log lines then go to the logger
    "le_core")."""
    global _lib
    if _lib is not None:
        return _lib
    with _lock:
        if _lib is None:
            loaded = _load()
            from .log import route_to_logging

            route_to_logging(loaded)
            _lib = loaded
    return _lib
