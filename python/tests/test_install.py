"""The package installs: `cmake --install` puts it next to the library (it then finds that
library by itself); `pip install` from a built checkout, into a fresh virtual environment,
records that checkout's library, so the package imports and renders from any directory without
LE_CORE_LIB; and `pip install --no-build-isolation` builds it offline."""

import glob
import os
import shutil
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, HERE, kit

PACKAGE_SRC = os.path.normpath(os.path.join(HERE, ".."))
PROBE = "import le_core; print(le_core.library_path()); print(le_core.version())"


def _python(code, pythonpath, **env):
    e = {k: v for k, v in os.environ.items() if k not in ("LE_CORE_LIB", "PYTHONPATH")}
    e.update(env, PYTHONPATH=pythonpath)
    return subprocess.run([sys.executable, "-c", code], env=e, capture_output=True, text=True,
                          cwd="/")


def test_cmake_install_finds_its_own_library(tmp_path):
    if not shutil.which("cmake") or not os.path.isfile(os.path.join(BUILD_DIR,
                                                                    "cmake_install.cmake")):
        pytest.skip("no cmake build tree at %s" % BUILD_DIR)
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", str(prefix)], check=True,
                   capture_output=True)
    found = glob.glob(str(prefix / "lib*" / "python3*" / "*-packages" / "le_core" / "__init__.py"))
    assert len(found) == 1, found
    site = os.path.dirname(os.path.dirname(found[0]))
    assert os.path.isfile(os.path.join(site, "le_core", "_installed.py"))
    assert os.path.isfile(os.path.join(site, "le_core", "batch", "__main__.py"))
    r = _python(PROBE, site)
    assert r.returncode == 0, r.stderr
    path, version = r.stdout.split()
    assert path.startswith(str(prefix) + os.sep) and os.path.basename(path) == "lible_core.so.0"
    assert version == "0.1.0"
    # LE_CORE_LIB still comes first.
    r = _python(PROBE, site, LE_CORE_LIB=os.path.join(BUILD_DIR, "lible_core.so.0"))
    assert r.returncode == 0 and r.stdout.split()[0] == os.path.join(BUILD_DIR, "lible_core.so.0")


def _no_library_env():
    return {k: v for k, v in os.environ.items() if k not in ("LE_CORE_LIB", "PYTHONPATH")}


def _copy_package(dest):
    shutil.copytree(PACKAGE_SRC, dest, ignore=shutil.ignore_patterns("__pycache__", "build",
                                                                     "*.egg-info"))


def test_pip_installs_offline(tmp_path):
    if subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True).returncode:
        pytest.skip("no pip for %s" % sys.executable)
    src = tmp_path / "src"
    _copy_package(src)
    target = tmp_path / "target"
    run = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation",
                          "--no-deps", "--no-index", "--disable-pip-version-check", "--target",
                          str(target), str(src)], capture_output=True, text=True,
                         env=_no_library_env())
    assert run.returncode == 0, run.stdout + run.stderr
    assert os.path.isfile(target / "le_core" / "stream.py")
    assert os.path.isfile(target / "le_core" / "batch" / "__main__.py")
    # Built without a library at hand: nothing recorded.
    assert not os.path.exists(target / "le_core" / "_installed.py")
    r = _python(PROBE, str(target), LE_CORE_LIB=os.path.join(BUILD_DIR, "lible_core.so.0"))
    assert r.returncode == 0, r.stderr
    assert r.stdout.split()[1] == "0.1.0"


# Renders a few frames with the installed package, from a directory outside any checkout.
RENDER = """
import sys
import le_core
with le_core.Context(sys.argv[1]) as ctx, ctx.utterance(sys.argv[2]) as utt:
    frames = [utt.pull_frame(timeout=60) for _ in range(3)]
print(le_core.library_path())
print(le_core.__file__)
print(sum(f is not None and f[0].shape == ctx.frame_shape for f in frames))
"""


def _with_build_tree(checkout):
    os.symlink(BUILD_DIR, checkout / "build")
    return {}


def _with_le_core_lib(checkout):
    return {"LE_CORE_LIB": BUILD_DIR}


@pytest.mark.parametrize("library", [_with_build_tree, _with_le_core_lib],
                         ids=["checkout build tree", "LE_CORE_LIB at install"])
def test_pip_install_into_a_venv_finds_the_built_library(demo_kit, tmp_path, library):
    """`pip install ./python` from a built checkout into a fresh virtual environment (with the
    system's site packages, offline): the installed package imports from elsewhere, with no
    LE_CORE_LIB, finds the build's library and renders."""
    checkout = tmp_path / "checkout"
    _copy_package(checkout / "python")
    install_env = dict(_no_library_env(), **library(checkout))
    venv = tmp_path / "venv"
    # The system's pip, seen through the system site packages, installs into the venv.
    run = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip",
                          str(venv)], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    python = str(venv / "bin" / "python")
    run = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                          "--disable-pip-version-check", "./python"], cwd=checkout,
                         env=install_env, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr

    r = subprocess.run([python, "-c", RENDER, kit("bundle"), kit("motion")],
                       env=_no_library_env(), cwd="/", capture_output=True, text=True,
                       timeout=240)
    assert r.returncode == 0, r.stderr
    path, package, rendered = r.stdout.split()
    assert os.path.samefile(path, os.path.join(BUILD_DIR, "lible_core.so.0"))
    assert package.startswith(str(venv) + os.sep)
    assert rendered == "3"
