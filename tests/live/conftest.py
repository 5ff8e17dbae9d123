"""Shared pieces of the live page's tests: paths, the kit, and the server run as a child
process on a free port of 127.0.0.1 (its log kept for the tests to read)."""

import os
import signal
import subprocess
import sys
import threading
import time
import wave

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("LE_SOURCE_DIR") or os.path.normpath(os.path.join(HERE, "..", ".."))
BUILD_DIR = os.environ.get("LE_BUILD_DIR") or os.path.join(SOURCE_DIR, "build")
KIT_DIR = os.environ.get("LE_DEMO_KIT") or os.path.join(BUILD_DIR, "demo")
LIVE_DIR = os.path.join(SOURCE_DIR, "examples", "live")
for path in (LIVE_DIR, os.path.join(SOURCE_DIR, "python")):
    if path not in sys.path:
        sys.path.insert(0, path)


def kit(*parts):
    return os.path.join(KIT_DIR, *parts)


def read_wav(path):
    with wave.open(str(path), "rb") as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (1, 2, 16000), path
        return np.frombuffer(w.readframes(w.getnframes()), np.int16)


def write_wav(path, pcm):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(np.asarray(pcm, np.int16).tobytes())


class Server:
    """examples/live/server.py as a child process."""

    def __init__(self, log_path, *extra):
        self.log_path = str(log_path)
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(LIVE_DIR, "server.py"), "--port", "0",
             "--bundle", kit("bundle"), "--motion", kit("motion"), "--verbose", *extra],
            stdout=subprocess.PIPE, stderr=self._log, env=dict(os.environ,
                                                               PYTHONDONTWRITEBYTECODE="1"))
        self.url = None

    def wait_address(self, timeout=120):
        """Reads the address line the server prints once the avatar is ready."""
        got = []
        reader = threading.Thread(target=lambda: got.append(self.proc.stdout.readline()),
                                  daemon=True)
        reader.start()
        reader.join(timeout)
        line = got[0].decode() if got else ""
        if not line.startswith("live: open "):
            self.stop()
            pytest.fail("the server did not start (%r):\n%s" % (line, self.log()))
        self.url = line.split()[-1]
        self.port = int(self.url.rstrip("/").rsplit(":", 1)[1])
        return self.url

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_log(self, text, timeout=10, times=1):
        """True once `text` is in the log `times` times."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.log().count(text) >= times:
                return True
            time.sleep(0.05)
        return False

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        """SIGTERM, as Ctrl-C would; returns the exit code (0: a clean shutdown)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()
        return self.proc.returncode


@pytest.fixture(scope="module")
def demo_kit():
    if not os.path.isfile(kit("kit.json")):
        pytest.skip("no demo kit at %s (build the demo_kit target)" % KIT_DIR)
    return KIT_DIR
