"""The READMEs' commands and Python snippets run as written, from a checkout after
./scripts/demo: each fenced `sh` and `python` block runs in a fresh copy of the checkout (its
build tree linked in, no LE_CORE_LIB, PYTHONPATH or W2V_ONNX set), and what it renders exists.
A command this test does not run is listed in NOT_RUN with what tests it instead; a new README
command is run here unless it is listed there."""

import os
import re
import shutil
import subprocess
import sys

import pytest

import le_core

from conftest import BUILD_DIR, SOURCE_DIR, kit, read_wav

READMES = ("README.md", "python/README.md", "examples/live/README.md")

# Commands not run here: each sets up the machine, runs the whole suite or serves until stopped.
NOT_RUN = {
    "./scripts/demo": "the precondition of these tests; its kit is the build's demo_kit target",
    "./scripts/test": "runs this suite",
    "./scripts/live": "serves until stopped; tests/live runs the server it starts (live_server, "
                      "live_page) and its refusal of a port in use",
}

FENCE = re.compile(r"^```(\w*)\n(.*?)^```", re.S | re.M)


def _blocks():
    """(id, language, text) of every sh and python block of the READMEs."""
    out = []
    for name in READMES:
        text = open(os.path.join(SOURCE_DIR, name)).read()
        for m in FENCE.finditer(text):
            if m.group(1) in ("sh", "python"):
                line = text.count("\n", 0, m.start()) + 1
                out.append(("%s:%d" % (name, line), m.group(1), m.group(2)))
    return out


def _commands(block):
    """The commands of a shell block: continuation lines joined, comments dropped."""
    joined = re.sub(r"\\\n\s*", " ", block)
    return [line.split(" #")[0].strip() for line in joined.splitlines()
            if line.strip() and not line.lstrip().startswith("#")]


BLOCKS = _blocks()


def test_the_readmes_hold_the_blocks_this_test_runs():
    langs = [(b[0].split(":")[0], b[1]) for b in BLOCKS]
    for name in ("README.md", "python/README.md"):
        assert (name, "python") in langs, name
    for _, lang, text in BLOCKS:
        if lang == "sh":
            listed = [c for c in _commands(text) if c.split()[0] in NOT_RUN]
            # A block is run whole or not at all.
            assert not listed or len(listed) == len(_commands(text)), text


@pytest.fixture
def checkout(demo_kit, tmp_path):
    """A copy of the checkout in which the READMEs' commands run: the package copied, the build
    tree and everything else linked; `python3` on PATH is the interpreter of these tests."""
    root = tmp_path / "checkout"
    root.mkdir()
    for name in os.listdir(SOURCE_DIR):
        if name in (".git", "build", "python", "out"):
            continue
        os.symlink(os.path.join(SOURCE_DIR, name), root / name)
    os.symlink(BUILD_DIR, root / "build")
    shutil.copytree(os.path.join(SOURCE_DIR, "python"), root / "python",
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    os.symlink(sys.executable, bin_dir / "python3")
    env = {k: v for k, v in os.environ.items()
           if k not in ("LE_CORE_LIB", "PYTHONPATH", "W2V_ONNX")}
    env["PATH"] = "%s:%s" % (bin_dir, env.get("PATH", "/usr/bin:/bin"))
    return root, env


def _speech_frames():
    return le_core.frames_for(read_wav(kit("speech", "speech.wav")).size)


@pytest.mark.parametrize("where, lang, text", BLOCKS, ids=[b[0] for b in BLOCKS])
def test_readme_block_runs_as_written(checkout, where, lang, text):
    root, env = checkout
    if lang == "sh":
        commands = _commands(text)
        if commands and all(c.split()[0] in NOT_RUN for c in commands):
            pytest.skip("not run here: %s" % "; ".join(NOT_RUN[c.split()[0]] for c in commands))
        args = ["bash", "-euo", "pipefail", "-c", text]
    else:
        (root / "snippet.py").write_text(text)
        env = dict(env, PYTHONPATH=str(root / "python"))  # as the README's export says
        args = [sys.executable, "snippet.py"]
    run = subprocess.run(args, cwd=root, env=env, capture_output=True, text=True, timeout=900)
    assert run.returncode == 0, "%s\n%s%s" % (text, run.stdout, run.stderr)
    assert "Traceback" not in run.stderr, run.stderr
    # What a block renders is there.
    for out in re.findall(r"(\S+\.mp4)\b", text):
        if not out.startswith("build/"):
            assert os.path.getsize(root / out) > 0, out
    # A snippet that counts speech frames spoke the whole clip (nothing pushed was dropped).
    said = re.search(r"^(\d+) speech frames$", run.stdout, re.M)
    if lang == "python":
        assert said, run.stdout
    if said:
        assert int(said.group(1)) == _speech_frames(), run.stdout
