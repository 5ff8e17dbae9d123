"""The package installs: `cmake --install` puts it next to the library (it then finds that
library by itself), and `pip install --no-build-isolation` builds it offline."""

import glob
import os
import shutil
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, HERE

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


def test_pip_installs_offline(tmp_path):
    if subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True).returncode:
        pytest.skip("no pip for %s" % sys.executable)
    src = tmp_path / "src"
    shutil.copytree(PACKAGE_SRC, src, ignore=shutil.ignore_patterns("__pycache__", "build",
                                                                    "*.egg-info"))
    target = tmp_path / "target"
    run = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation",
                          "--no-deps", "--no-index", "--disable-pip-version-check", "--target",
                          str(target), str(src)], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    assert os.path.isfile(target / "le_core" / "stream.py")
    assert os.path.isfile(target / "le_core" / "batch" / "__main__.py")
    r = _python(PROBE, str(target), LE_CORE_LIB=os.path.join(BUILD_DIR, "lible_core.so.0"))
    assert r.returncode == 0, r.stderr
    assert r.stdout.split()[1] == "0.1.0"
