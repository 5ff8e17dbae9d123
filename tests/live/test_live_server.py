"""The live server through its socket, as the page uses it (no browser): the page and its
files, the frame beat, typed text and the microphone turned into utterances whose frames carry
their own speech, Stop, one page at a time, bad messages dropped with a log line, and a port in
use refused with one line before the avatar loads."""

import asyncio
import http.client
import json
import os
import socket
import subprocess
import sys
import time

import numpy as np
import pytest
import websockets

import protocol
import speech
from conftest import LIVE_DIR, Server, kit, read_wav

FPS = 25
SAY = "Hello there. The avatar says this sentence."


@pytest.fixture(scope="module")
def server(demo_kit, tmp_path_factory):
    srv = Server(tmp_path_factory.mktemp("live") / "server.log")
    srv.wait_address()
    yield srv
    assert srv.stop() == 0, srv.log()


class Page:
    """A socket client that keeps what the server sends: frames and status reports."""

    def __init__(self, ws):
        self.ws = ws
        self.frames = []  # (arrival s, kind, seq, audio, jpeg)
        self.states = []  # (arrival s, state), on every change
        self.status = {}
        self.errors = []
        self.hello = None
        self.t0 = time.monotonic()
        self.task = asyncio.create_task(self._read())

    async def _read(self):
        try:
            async for m in self.ws:
                t = time.monotonic() - self.t0
                if isinstance(m, bytes):
                    kind, seq, _, audio, jpeg = protocol.unpack_frame(m)
                    self.frames.append((t, kind, seq, audio, jpeg))
                    continue
                msg = json.loads(m)
                if msg["type"] == "hello":
                    self.hello = msg
                elif msg["type"] == "error":
                    self.errors.append(msg["text"])
                elif msg["type"] == "status":
                    self.status = msg
                    if not self.states or self.states[-1][1] != msg["state"]:
                        self.states.append((t, msg["state"]))
        except websockets.ConnectionClosed:
            pass

    def now(self):
        return time.monotonic() - self.t0

    async def until(self, test, timeout, what):
        end = time.monotonic() + timeout
        while not test():
            if time.monotonic() > end:
                raise AssertionError("no %s within %.0f s; states %s" % (what, timeout,
                                                                         self.states))
            await asyncio.sleep(0.01)

    def state_order(self, since=0.0):
        return [s for t, s in self.states if t >= since]


async def _connect(server, **kw):
    """A socket to the server once the page before has gone (a page that connects while the
    server is still seeing the one before off is told busy: it tries again)."""
    end = time.monotonic() + 15
    while True:
        ws = await websockets.connect("ws://127.0.0.1:%d/ws" % server.port, max_size=None,
                                      compression=None, **kw)
        first = await ws.recv()
        if json.loads(first)["type"] != "busy" or time.monotonic() > end:
            return ws, first
        await ws.wait_closed()
        await asyncio.sleep(0.1)


async def _page(server):
    ws, hello = await _connect(server)
    page = Page(ws)
    page.hello = json.loads(hello)
    return page


def _run(coro):
    return asyncio.run(asyncio.wait_for(coro, 120))


def _subsequence(want, got):
    it = iter(got)
    return all(any(g == w for g in it) for w in want)


def _get(server, path, host=None):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    conn.request("GET", path, headers={"Host": host or "127.0.0.1:%d" % server.port})
    r = conn.getresponse()
    body = r.read()
    conn.close()
    return r.status, r.getheader("Content-Type"), body


def test_the_page_and_its_files_are_served_on_loopback_only(server):
    status, ctype, body = _get(server, "/")
    assert status == 200 and ctype.startswith("text/html")
    assert b"Start microphone" in body and b"Stop" in body and b'id="text"' in body
    for path in ("/live.js", "/mic-worklet.js", "/live.css"):
        assert _get(server, path)[0] == 200, path
    assert _get(server, "/nothing")[0] == 404
    assert _get(server, "/../server.py")[0] == 404
    # A page reached through another host name (a rebound DNS name) gets nothing.
    assert _get(server, "/", host="example.com:%d" % server.port)[0] == 403
    assert _get(server, "/", host="127.0.0.1:1")[0] == 403


def test_a_socket_from_another_site_is_refused(server):
    async def go():
        with pytest.raises(websockets.InvalidStatusCode) as e:
            await _connect(server, origin="http://example.com")
        assert e.value.status_code == 403
        ws, hello = await _connect(server, origin="http://127.0.0.1:%d" % server.port)
        assert json.loads(hello)["type"] == "hello"
        await ws.close()
    _run(go())
    assert server.wait_log("refused a socket from origin http://example.com")


def test_frames_come_at_the_frame_rate_and_a_second_page_is_told_busy(server):
    async def go():
        page = await _page(server)
        await page.until(lambda: page.hello is not None and len(page.frames) > 5, 30, "frames")
        assert page.hello["fps"] == FPS and page.hello["engine"] == "motion"
        assert (page.hello["width"], page.hello["height"]) == (640, 360)

        other = await websockets.connect("ws://127.0.0.1:%d/ws" % server.port)
        msg = json.loads(await other.recv())
        assert msg["type"] == "busy" and "busy" in msg["text"]
        with pytest.raises(websockets.ConnectionClosed):
            await other.recv()
        assert other.close_code == 1013

        start, n0 = page.now(), len(page.frames)
        await asyncio.sleep(2.0)
        fps = (len(page.frames) - n0) / (page.now() - start)
        starved = page.status["starved"]
        await page.ws.close()
        return fps, starved, page
    fps, starved, page = _run(go())
    print("idle: %.1f fps received, session starved %.0f%% of ticks" % (fps, 100 * starved))
    assert fps <= FPS + 1.5  # paced, never faster
    # Every tick the session had a frame for sends one (ticks it had none for are the
    # session's: a loaded machine renders slower than the beat).
    assert fps >= 0.8 * FPS * (1 - starved)
    assert {f[1] for f in page.frames} == {0}
    assert all(f[4][:2] == b"\xff\xd8" and f[3].size == 0 for f in page.frames)
    assert page.states[0][1] == "idle"


def test_typed_text_is_spoken_with_its_own_sound_then_stop_interrupts(server):
    expected = speech.synthesize(SAY)

    async def go():
        page = await _page(server)
        await page.until(lambda: len(page.frames) > 3, 30, "frames")
        await page.ws.send(json.dumps({"type": "say", "text": SAY}))
        await page.until(lambda: "ramping" in page.state_order(), 60, "ramp")
        await page.until(lambda: page.state_order()[-1] == "idle", 30, "idle after speech")
        await page.until(lambda: page.frames[-1][1] == 0, 30, "idle frame")
        spoken = [f for f in page.frames if f[1] == 1]
        latency = page.status["latency_ms"]

        # Again, and Stop after a few speech frames.
        await page.ws.send(json.dumps({"type": "say", "text": SAY}))
        mark = len(page.frames)
        await page.until(lambda: sum(f[1] == 1 for f in page.frames[mark:]) >= 5, 60, "speech")
        await page.ws.send(json.dumps({"type": "stop"}))
        stopped, at = page.now(), len(page.frames)
        await page.until(lambda: page.state_order(stopped)[-1:] == ["idle"] and
                         page.frames[-1][1] == 0, 30, "idle after stop")
        await page.ws.close()
        return page, spoken, latency, stopped, at, mark
    page, spoken, latency, stopped, at, mark = _run(go())

    assert _subsequence(["idle", "listening", "speaking", "ramping", "idle"], page.state_order())
    # Every sample said comes back with its frame, in order.
    assert [f[2] for f in spoken] == list(range(len(spoken)))
    assert len(spoken) == -(-expected.size // 640)
    sound = np.concatenate([f[3] for f in spoken])
    np.testing.assert_array_equal(sound[:expected.size], expected)
    assert not sound[expected.size:].any()
    assert latency is not None and latency > 0
    print("typed text: first frame %.0f ms after the push" % latency)
    # After Stop: the ramp back and idle frames, no more speech (what was on its way at most).
    assert "ramping" in page.state_order(stopped)
    after = [f[1] for f in page.frames[at:]]
    first_idle = after.index(0)
    assert 1 not in after[first_idle:]
    assert after[:first_idle].count(1) <= 2
    speech_after = sum(f[1] == 1 for f in page.frames[mark:at])
    assert speech_after < -(-expected.size // 640), "Stop came after the whole utterance"
    assert server.wait_log("live: stop")


def test_the_microphone_makes_utterances_that_end_on_a_pause(server, demo_kit):
    voice = read_wav(kit("speech", "speech.wav"))[:int(1.2 * 16000)]
    clip = np.concatenate((np.zeros(4000, np.int16), voice, np.zeros(24000, np.int16)))

    async def go():
        page = await _page(server)
        await page.until(lambda: len(page.frames) > 3, 30, "frames")
        await page.ws.send(json.dumps({"type": "mic", "on": True}))
        start = time.monotonic()
        for i, at in enumerate(range(0, clip.size, 320)):  # 20 ms pieces, as they come
            await page.ws.send(clip[at:at + 320].astype("<i2").tobytes())
            await asyncio.sleep(max(0.0, start + (i + 1) * 0.02 - time.monotonic()))
        await page.until(lambda: page.state_order()[-1:] == ["idle"] and
                         "ramping" in page.state_order(), 60, "the end of the utterance")
        await page.ws.send(json.dumps({"type": "mic", "on": False}))
        await page.ws.close()
        return page
    page = _run(go())
    print("microphone: first frame %.0f ms after the first push" % page.status["latency_ms"])
    assert _subsequence(["idle", "listening", "speaking", "ramping", "idle"], page.state_order())
    assert page.state_order().count("listening") == 1  # one utterance
    spoken = [f for f in page.frames if f[1] == 1]
    sound = np.concatenate([f[3] for f in spoken])
    # The voice gate passed the voice with its preroll and hangover, nothing of the silence
    # beyond; the frames carry it.
    gated = speech.VoiceGate().feed(clip)
    assert abs(sound.size - gated.size) < 640
    np.testing.assert_array_equal(sound[:gated.size], gated)


def test_bad_messages_are_dropped_with_a_log_line_and_the_page_goes_on(server):
    bad = [b"", b"\x01", b"\x00" * 33001, "{oops", "[]", '{"type": "dance"}',
           '{"type": "mic", "on": "yes"}', '{"type": "say", "text": 7}',
           '{"type": "say", "text": ""}', '{"type": "say", "text": "%s"}' % ("x" * 600),
           '{"type": "say", "text": "\u16a0\u16a2"}']

    async def go():
        page = await _page(server)
        await page.until(lambda: len(page.frames) > 3, 30, "frames")
        for m in bad:
            await page.ws.send(m)
        n = len(page.frames)
        await page.until(lambda: len(page.frames) > n + 10, 30, "frames after the bad messages")
        await page.until(lambda: len(page.errors) == 3, 10, "the refused texts' replies")
        await page.ws.close()
        return page
    page = _run(go())
    assert server.alive()
    assert sorted(page.errors) == ["Not spoken: Runic script is not supported.",
                                   "Not spoken: the text is longer than 500 characters.",
                                   "Nothing to say."]
    assert server.wait_log("Runic script is not supported")
    log = server.log()
    for reason in ("microphone message of 0 bytes", "microphone message of 1 bytes",
                   "microphone message of 33001 bytes", "text message is not JSON", "JSON message is a list",
                   "unknown message type 'dance'", '"mic" message without a true/false "on"',
                   '"say" message without a "text" string', '"say": Nothing to say.'):
        assert "dropped a bad message: " + reason in log, reason


def test_a_message_too_large_to_read_closes_only_its_connection(server):
    async def go():
        ws, _ = await _connect(server)
        left = server.log().count("page disconnected") + 1
        await ws.send(b"\x00" * (protocol.MAX_MESSAGE + 2))
        with pytest.raises(websockets.ConnectionClosed):
            while True:
                await ws.recv()
        code = ws.close_code
        await ws.wait_closed()
        assert server.wait_log("page disconnected", 10, times=left)
        page = await _page(server)  # the next page is served as before
        await page.until(lambda: len(page.frames) > 3, 30, "frames on a new connection")
        await page.ws.close()
        return code
    assert _run(go()) == 1009
    assert server.alive()
    assert server.wait_log("the socket closed: sent 1009")


def test_typed_texts_beyond_two_at_once_are_refused(server):
    async def go():
        page = await _page(server)
        await page.until(lambda: len(page.frames) > 3, 30, "frames")
        for i in range(5):
            await page.ws.send(json.dumps({"type": "say", "text": "Number %d." % i}))
        await page.until(lambda: len(page.errors) >= 3, 10, "refusals")
        await page.ws.send(json.dumps({"type": "stop"}))
        await page.ws.close()
        return page
    page = _run(go())
    assert page.errors == ["Not spoken: still busy with the texts before."] * 3
    assert server.wait_log('dropped a bad message: "say" while 2 texts are being synthesized')


def _other_listener(_server):
    """A port some other program listens on."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(1)
    return sock, sock.getsockname()[1]


def _live_page(server):
    return None, server.port


@pytest.mark.parametrize("taken", [_live_page, _other_listener],
                         ids=["the live page's port", "another program's port"])
def test_a_port_in_use_ends_the_server_with_one_line_before_the_avatar_loads(server, taken):
    holder, port = taken(server)
    try:
        # A bundle that does not exist: had the server loaded the avatar first, it would have
        # failed on that instead.
        run = subprocess.run([sys.executable, os.path.join(LIVE_DIR, "server.py"), "--port",
                              str(port), "--bundle", "/nonexistent/bundle"],
                             capture_output=True, text=True, timeout=120)
    finally:
        if holder is not None:
            holder.close()
    assert run.returncode == 1
    assert run.stdout == ""
    assert run.stderr == ("port %d is in use — is the live page already running? --port N "
                          "picks another\n" % port)
    assert server.alive()
