"""The binding itself: its prototypes and structures against the C headers, the library lookup
order and its error, the version, the refusal of a library that does not export a function,
and where the library's log lines go."""

import glob
import os
import re
import shutil
import subprocess
import sys

import pytest

import le_core
from le_core import _lib, utterance

from conftest import BUILD_DIR, SOURCE_DIR


def _header_text():
    paths = sorted(glob.glob(os.path.join(SOURCE_DIR, "le", "*.h")))
    assert paths, "no public headers under %s/le" % SOURCE_DIR
    return "".join(open(p).read() for p in paths)


def _pointer_typedefs(text):
    text = _lib._strip_comments(text)
    fns = re.findall(r"typedef[^;{}]*\(\s*\*\s*(\w+)\s*\)", text)
    ptrs = re.findall(r"typedef[^;{}()]*\*\s*(\w+)\s*;", text)
    return set(fns) | set(ptrs)


def test_prototypes_match_the_public_headers():
    text = _header_text()
    headers = _lib.parse_prototypes(text, _pointer_typedefs(text))
    ours = _lib.parse_prototypes(_lib.PROTOTYPES)
    assert len(headers) >= 60
    unbound = sorted(set(headers) - set(ours))
    assert not unbound, "public functions the package does not declare: %s" % unbound
    for name, (ret, params, *_) in sorted(headers.items()):
        assert (ret, params) == tuple(ours[name][:2]), (
            "%s: header %s(%s), package %s(%s)" % (name, ret, ", ".join(params), ours[name][0],
                                                   ", ".join(ours[name][1])))
    assert not set(ours) - set(headers), "the package declares functions the headers lack"


@pytest.mark.parametrize("decl, want", [
    ("LE_API int le_a(const char* s, size_t n);", ("i32", ["ptr", "u64"])),
    ("LE_API void le_b(void);", ("void", [])),
    ("LE_API const float* le_c(le_ctx* c, int32_t i, uint64_t* n);",
     ("ptr", ["ptr", "i32", "ptr"])),
    ("LE_API int le_d(void (*cb)(void*, int, const uint8_t*, int, int), void* user);",
     ("i32", ["ptr", "ptr"])),
    ("LE_API int le_e(cb_t cb, float gain, double t);", ("i32", ["ptr", "f32", "f64"])),
])
def test_prototype_parser(decl, want):
    got = _lib.parse_prototypes("typedef void (*cb_t)(int);\n" + decl, {"cb_t"})
    name = re.search(r"(le_\w)\(", decl).group(1)
    assert tuple(got[name][:2]) == want


def _c_layouts():
    helper = os.environ.get("LE_UTT_FRAMES") or os.path.join(BUILD_DIR, "tests", "python",
                                                              "utt_frames")
    if not os.path.exists(helper):
        pytest.skip("no utt_frames helper at %s" % helper)
    out = subprocess.run([helper, "layout"], check=True, capture_output=True, text=True).stdout
    layouts = {}
    for line in out.splitlines():
        name, size, *fields = line.split()
        layouts[name] = (int(size), {k: int(v) for k, v in (f.split("=") for f in fields)})
    return layouts


@pytest.mark.parametrize("c_name, py_struct", [
    ("le_utt_opts", utterance._Opts),
    ("le_utt_frame_info", utterance._FrameInfo),
    ("le_utt_stats", utterance._Stats),
    ("le_utt_config", utterance._Config),
])
def test_structures_match_the_c_layout(c_name, py_struct):
    size, offsets = _c_layouts()[c_name]
    assert size == utterance.ctypes.sizeof(py_struct)
    assert offsets == {name: getattr(py_struct, name).offset for name, _ in py_struct._fields_}
    if c_name == "le_utt_config":  # le_utt_config_init sets the size the library knows
        cfg = py_struct()
        le_core._lib.lib().le_utt_config_init(utterance.ctypes.byref(cfg))
        assert cfg.struct_size == size and cfg.pipelined_paste == -1


def test_version_matches_the_library():
    assert le_core.version() == le_core.__version__
    assert le_core.host_kp_rows() == 21


def _import_in_child(env_changes, cwd):
    env = dict(os.environ)
    env.pop("LE_CORE_LIB", None)
    env.update(env_changes)
    code = "import le_core; print(le_core.library_path())"
    return subprocess.run([sys.executable, "-c", code], env=env, cwd=cwd, capture_output=True,
                          text=True)


def test_library_lookup_order(tmp_path):
    built = le_core.library_path()
    package_root = os.path.dirname(os.path.dirname(le_core.__file__))
    base = {"PYTHONPATH": package_root}
    # LE_CORE_LIB as the file and as its directory.
    for value in (built, os.path.dirname(built)):
        r = _import_in_child(dict(base, LE_CORE_LIB=value), tmp_path)
        assert r.returncode == 0, r.stderr
        assert os.path.dirname(r.stdout.strip()) == os.path.dirname(built)
    # A wrong LE_CORE_LIB is an error naming it, never a silent fallback to another library.
    r = _import_in_child(dict(base, LE_CORE_LIB=str(tmp_path / "nothing.so")), tmp_path)
    assert r.returncode != 0
    assert "nothing.so (LE_CORE_LIB)" in r.stderr and "le_core._errors.Error" in r.stderr
    # Unset: a source checkout's build tree.
    r = _import_in_child(base, tmp_path)
    if os.path.exists(os.path.join(package_root, "..", "build", _lib.SONAME)):
        assert r.returncode == 0, r.stderr
        assert os.path.samefile(r.stdout.strip(),
                                os.path.join(package_root, "..", "build", _lib.SONAME))


def test_an_installed_package_asks_pkg_config_then_names_le_core_lib(tmp_path):
    """A package installed on its own (no library beside it, none recorded, no build tree) finds
    the library pkg-config reports; finding none, its error names every place tried and
    LE_CORE_LIB as the way out."""
    built = le_core.library_path()
    site = tmp_path / "prefix" / "site"
    shutil.copytree(os.path.dirname(le_core.__file__), site / "le_core",
                    ignore=shutil.ignore_patterns("__pycache__", "_installed.py"))
    with_pc, without_pc = tmp_path / "pc", tmp_path / "no-pc"
    with_pc.mkdir()
    without_pc.mkdir()
    (with_pc / "le_core.pc").write_text(
        "libdir=%s\nName: le_core\nDescription: test\nVersion: %s\nLibs: -L${libdir} -lle_core\n"
        % (os.path.dirname(built), le_core.__version__))
    only = {"PYTHONPATH": str(site), "PKG_CONFIG_PATH": ""}  # no other .pc file is seen
    r = _import_in_child(dict(only, PKG_CONFIG_LIBDIR=str(with_pc)), "/")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == os.path.join(os.path.dirname(built), _lib.SONAME)

    r = _import_in_child(dict(only, PKG_CONFIG_LIBDIR=str(without_pc)), "/")
    assert r.returncode != 0
    error = r.stderr.strip().splitlines()[-1]
    assert error.startswith("le_core._errors.Error: cannot load lible_core.so.0; tried: ")
    for place in ("%s (beside the package)" % (site / "le_core" / _lib.SONAME),
                  "%s (build tree)" % (tmp_path / "prefix" / "build" / _lib.SONAME),
                  "lible_core.so.0 (system loader path)"):
        assert place in error, place
    assert "pkg-config" not in error
    assert error.endswith(". Set LE_CORE_LIB to the library file or its directory")


def test_a_library_without_a_function_is_refused(monkeypatch):
    path = le_core.library_path()
    monkeypatch.setattr(_lib, "PROTOTYPES", _lib.PROTOTYPES + "int le_not_exported(void);\n")
    with pytest.raises(le_core.Error) as e:
        _lib.Library(path)
    assert str(e.value) == ("%s does not export le_not_exported: not a build of le_core this "
                            "package can drive" % path)


def test_log_lines_reach_a_python_handler(demo_kit, caplog, capfd):
    from conftest import kit

    line = "[le] director ep=cpu (ORT CPU EP)"  # logged by every context's renderer
    lines = []
    le_core.set_log_level(le_core.LOG_INFO)
    try:
        le_core.set_log_handler(lambda level, text: lines.append((level, text)))
        capfd.readouterr()
        le_core.Context(kit("bundle")).close()
        if not lines and line in capfd.readouterr().err:
            pytest.skip("this build prints its renderer's lines to standard error directly")
        assert (le_core.LOG_INFO, line) in lines
        assert line not in capfd.readouterr().err
        le_core.log_to_logging("le_core.test")
        with caplog.at_level("INFO", logger="le_core.test"):
            le_core.Context(kit("bundle")).close()
        assert line in caplog.messages
        with pytest.raises(le_core.ArgumentError):
            le_core.set_log_handler("not callable")
    finally:
        le_core.set_log_handler(None)
        le_core.set_log_level(le_core.LOG_WARN)
    count = len(lines)
    le_core.set_log_level(le_core.LOG_INFO)
    le_core.Context(kit("bundle")).close()
    le_core.set_log_level(le_core.LOG_WARN)
    assert len(lines) == count and line in capfd.readouterr().err  # the default sink again


# A program that loads a context; "info" first asks the logging module for every record.
LOG_PROGRAM = """
import logging, sys
import le_core
if sys.argv[1] == "info":
    logging.basicConfig(level=logging.INFO, format="%(name)s %(levelname)s %(message)s")
le_core.Context(sys.argv[2]).close()
"""
RENDERER_LINE = "[le] director ep=cpu (ORT CPU EP)"
NEON_WARNING = "[le] fp16 NEON backend requested but unavailable on this build/CPU; using ORT"


@pytest.mark.parametrize("config, want, unwanted", [
    ("none", [NEON_WARNING], ["le_core ", RENDERER_LINE]),
    ("info", ["le_core WARNING " + NEON_WARNING, "le_core INFO " + RENDERER_LINE], []),
])
def test_log_lines_go_to_the_logger_le_core_by_default(demo_kit, config, want, unwanted):
    from conftest import kit

    env = dict(os.environ, LE_CONV_BACKEND="neon")  # a load-time warning of the renderer
    r = subprocess.run([sys.executable, "-c", LOG_PROGRAM, config, kit("bundle")], env=env,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    lines = r.stderr.splitlines()
    for line in want:
        assert line in lines, r.stderr
    for text in unwanted:
        assert not any(text in line for line in lines), r.stderr
    if config == "none":  # a program that configures no logging sees only the warnings
        assert lines == [NEON_WARNING], r.stderr
