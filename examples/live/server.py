#!/usr/bin/env python3
"""The live page: speak into the browser (or type), watch the avatar answer in real time.

    python3 examples/live/server.py [--bundle DIR] [--motion DIR] [--port N]

Serves one page and its WebSocket on 127.0.0.1. The page sends the microphone (16 kHz mono)
and typed text; the server feeds them into one utterance session and sends its frames back at
25 fps as JPEG, each speech frame with the 40 ms of speech it shows. One page at a time: a
second one is told the avatar is busy. Prints the address once the avatar is ready.
"""

import argparse
import asyncio
import collections
import concurrent.futures
import errno
import http
import logging
import os
import signal
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
try:
    import le_core
except ImportError:  # run from a checkout: the package beside the sources
    sys.path.insert(0, os.path.join(ROOT, "python"))
    import le_core

import websockets

import protocol
from avatar import STATE_NAMES, Avatar
from speech import VoiceGate, installed_voices, prepare, synthesize

FPS = 25
STATIC = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/live.js": ("live.js", "text/javascript; charset=utf-8"),
    "/mic-worklet.js": ("mic-worklet.js", "text/javascript; charset=utf-8"),
    "/live.css": ("live.css", "text/css; charset=utf-8"),
}
LOCAL_NAMES = ("127.0.0.1", "localhost")
MAX_SAYING = 2  # typed texts being synthesized at once; more are refused

log = logging.getLogger("live")


class Throttle:
    """Log lines about dropped messages: at most `per_second` a second, the rest counted."""

    def __init__(self, per_second=20):
        self.per_second = per_second
        self.window = 0.0
        self.lines = 0
        self.quiet = 0

    def drop(self, reason):
        now = time.monotonic()
        if now - self.window >= 1.0:
            if self.quiet:
                log.warning("dropped %d more bad messages", self.quiet)
            self.window, self.lines, self.quiet = now, 0, 0
        if self.lines < self.per_second:
            self.lines += 1
            log.warning("dropped a bad message: %s", reason)
        else:
            self.quiet += 1


class Live:
    """The server: static page, one WebSocket client, the avatar's frame pump."""

    def __init__(self, avatar, args):
        self.avatar = avatar
        self.args = args
        self.port = None
        self.client = None
        self.mic_on = False
        self.gate = VoiceGate(threshold_db=args.mic_threshold)
        self.generation = 0  # bumped by stop: speech synthesized before it is dropped
        self.dropped = Throttle()
        self.encoder = concurrent.futures.ThreadPoolExecutor(1, "live-jpeg")
        self.speaker = concurrent.futures.ThreadPoolExecutor(1, "live-espeak")
        installed_voices()  # asked once, here rather than while a page waits
        self.files = {}
        for path, (name, ctype) in STATIC.items():
            with open(os.path.join(HERE, "static", name), "rb") as f:
                self.files[path] = (f.read(), ctype)
        self.sent = []  # send times of the latest frames (fps)
        self.saying = set()  # speech synthesis under way
        self.missed = collections.deque(maxlen=FPS)  # ticks of the last second without a frame

    # ---- HTTP: the page, and the gate to the socket ---------------------------------------

    def _local(self, host):
        name, _, port = host.rpartition(":")
        return name in LOCAL_NAMES and port == str(self.port)

    async def process_request(self, path, headers):
        host = headers.get("Host", "")
        if not self._local(host):  # a page reached through another name (DNS rebinding)
            return http.HTTPStatus.FORBIDDEN, [], b"forbidden\n"
        path = path.split("?", 1)[0]
        if path == "/ws":
            origin = headers.get("Origin")
            if origin is not None and origin != "http://" + host:
                log.warning("refused a socket from origin %s", origin[:100])
                return http.HTTPStatus.FORBIDDEN, [], b"forbidden\n"
            return None  # on to the WebSocket handshake
        if path in self.files:
            body, ctype = self.files[path]
            return http.HTTPStatus.OK, [("Content-Type", ctype), ("Cache-Control", "no-store")], body
        return http.HTTPStatus.NOT_FOUND, [("Content-Type", "text/plain")], b"not found\n"

    # ---- one client -------------------------------------------------------------------------

    async def handler(self, ws):
        if self.client is not None:
            log.info("a second page was told the avatar is busy")
            await ws.send(protocol.text("busy", text="The avatar is busy with another page."))
            await ws.close(1013, "busy")
            return
        self.client = ws
        log.info("page connected")
        av = self.avatar
        tasks = []
        try:
            await ws.send(protocol.text("hello", width=av.size[0], height=av.size[1], fps=FPS,
                                        rate=16000, engine=self.args.engine,
                                        silence_timeout=self.args.silence_timeout))
            tasks = [asyncio.create_task(self.guarded(self.pump, ws)),
                     asyncio.create_task(self.guarded(self.watch, ws))]
            async for message in ws:
                try:
                    await self.on_message(ws, message)
                except Exception:  # a fault of ours: logged, and the page goes on
                    log.exception("a message could not be handled")
        except websockets.ConnectionClosed as e:
            if e.rcvd is None or e.rcvd.code not in (1000, 1001):
                # e.g. 1009: a message over max_size; 1007: text that is not UTF-8
                log.warning("the socket closed: %s", e)
        finally:
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            self.stop()
            self.client = None
            log.info("page disconnected")

    async def guarded(self, work, ws):
        """Runs the pump or the watch until the page goes; a failure is logged and ends the
        connection (the page shows it), never the server."""
        try:
            await work(ws)
        except (asyncio.CancelledError, websockets.ConnectionClosed):
            pass
        except Exception:
            log.exception("%s failed", work.__name__)
            await ws.close(1011, "server failure")

    async def on_message(self, ws, message):
        try:
            kind, value = protocol.parse(message)
        except protocol.BadMessage as e:
            self.dropped.drop(str(e))
            return
        now = time.monotonic()
        if kind == "audio":
            if self.mic_on:  # audio still on its way after a stop is dropped quietly
                self.avatar.feeder.mic_audio(self.gate.feed(value), now)
        elif kind == "mic":
            self.mic_on = value
            self.gate.reset()
            log.info("microphone %s", "on" if value else "off")
        elif kind == "say":
            try:
                text, voice = prepare(value)
            except ValueError as e:  # its text is the page's notice
                self.dropped.drop('"say": %s' % e)
                await self._send(ws, protocol.text("error", text=str(e)))
                return
            if len(self.saying) >= MAX_SAYING:
                self.dropped.drop('"say" while %d texts are being synthesized' % MAX_SAYING)
                await self._send(ws, protocol.text("error", text="Not spoken: still busy "
                                                   "with the texts before."))
                return
            task = asyncio.create_task(self.say(ws, text, voice))
            self.saying.add(task)
            task.add_done_callback(self.saying.discard)
        elif kind == "stop":
            log.info("stop")
            self.stop()

    def stop(self):
        self.generation += 1
        self.mic_on = False
        self.gate.reset()
        self.avatar.feeder.interrupt()

    async def say(self, ws, text, voice):
        generation = self.generation
        loop = asyncio.get_running_loop()
        try:
            pcm = await loop.run_in_executor(self.speaker, synthesize, text, voice)
        except Exception as e:  # espeak-ng or ffmpeg failed: the page hears why
            log.warning("speech synthesis failed: %s", e)
            await self._send(ws, protocol.text("error", text="Speech synthesis failed."))
            return
        if generation != self.generation or ws is not self.client:
            return  # stopped meanwhile
        if pcm.size == 0 or not self.avatar.feeder.say(pcm, time.monotonic()):
            await self._send(ws, protocol.text("error", text="Not spoken: too much is waiting."))
            return
        log.info("saying %d characters (%.2f s, voice %s)", len(text), pcm.size / 16000, voice)

    async def _send(self, ws, message):
        try:
            await ws.send(message)
        except websockets.ConnectionClosed:
            pass

    # ---- frames and state -------------------------------------------------------------------

    async def pump(self, ws):
        """Pulls a frame every 1/25 s, encodes it and sends it with its speech."""
        loop = asyncio.get_running_loop()
        period = 1.0 / FPS
        due = loop.time()
        while True:
            delay = due - loop.time()
            if delay > 0:
                await asyncio.sleep(delay)
            got = self.avatar.pull()
            while got is None and loop.time() < due + 0.9 * period:
                await asyncio.sleep(0.004)
                got = self.avatar.pull()
            self.missed.append(got is None)
            if got is not None:
                info, sound = got
                jpeg = await loop.run_in_executor(self.encoder, self.avatar.encode)
                audio = sound if sound is not None else ()
                await ws.send(protocol.pack_frame(int(info.kind), info.seq, info.index, audio,
                                                  jpeg))
                self.sent.append(time.monotonic())
                del self.sent[:-FPS * 2]
            due += period
            if due < loop.time() - 0.25:  # fell far behind: start the beat afresh
                due = loop.time()

    def fps(self):
        now = time.monotonic()
        recent = [t for t in self.sent if now - t <= 1.0]
        if len(recent) < 2:
            return 0.0
        return (len(recent) - 1) / max(recent[-1] - recent[0], 1e-3)

    async def watch(self, ws):
        """Follows the session's state every 5 ms; reports changes at once, the rest twice a
        second ("starved": the share of the last second's ticks the session had no frame for,
        as while it listens, or when rendering falls behind the frame rate)."""
        last, report = None, 0.0
        while True:
            st = self.avatar.stats()
            now = time.monotonic()
            feeder = self.avatar.feeder
            feeder.tick(st.state, now)
            for state in feeder.shown_states(st.state):
                if state == last and now < report:
                    continue
                if state != last:
                    log.debug("state %s", STATE_NAMES[state])
                last, report = state, now + 0.5
                await ws.send(protocol.text(
                    "status", state=STATE_NAMES[state], fps=round(self.fps(), 1),
                    latency_ms=round(st.first_frame_latency_ms, 1) if st.utterances else None,
                    utterances=st.utterances, render_ms=round(st.render_ms, 1),
                    encode_ms=round(self.avatar.encode_ms, 1), mic=self.mic_on,
                    starved=round(sum(self.missed) / max(len(self.missed), 1), 2)))
            await asyncio.sleep(0.005)

    # ---- running ----------------------------------------------------------------------------

    async def serve(self, listener):
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(sig, stop.set)
        # close_timeout: a connection failed by a bad frame (say, one over max_size) is not
        # read any more, so its closing handshake never completes; the next page should not be
        # told busy for long meanwhile.
        async with websockets.serve(self.handler, sock=listener,
                                    process_request=self.process_request, compression=None,
                                    max_size=protocol.MAX_MESSAGE,
                                    max_queue=64, close_timeout=2) as server:
            self.port = server.sockets[0].getsockname()[1]
            print("live: open http://127.0.0.1:%d/" % self.port, flush=True)
            await stop.wait()
        self.encoder.shutdown()
        self.speaker.shutdown()


def listen(port):
    """A socket listening on 127.0.0.1:`port` (0: any free port), taken before the avatar loads
    so that a port in use ends the server at once, with one line saying why."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as servers do: not TIME_WAIT
    try:
        sock.bind(("127.0.0.1", port))
        sock.listen(128)
    except OSError as e:
        sock.close()
        if e.errno == errno.EADDRINUSE:
            raise SystemExit("port %d is in use — is the live page already running? "
                             "--port N picks another" % port) from None
        raise SystemExit("cannot listen on 127.0.0.1:%d: %s" % (port, e.strerror)) from None
    sock.setblocking(False)
    return sock


def parse_args(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    demo = os.path.join(ROOT, "build", "demo")
    ap.add_argument("--bundle", default=os.path.join(demo, "bundle"), help="avatar bundle")
    ap.add_argument("--motion", default=os.path.join(demo, "motion"),
                    help="motion directory (the motion engine answers within ~100 ms; an A2X "
                         "directory works too, about a second behind)")
    ap.add_argument("--model", default="b1", help="renderer model of the bundle")
    ap.add_argument("--port", type=int, default=8765, help="port on 127.0.0.1 (0: any free)")
    ap.add_argument("--silence-timeout", type=float, default=0.6,
                    help="seconds of microphone pause that end an utterance")
    ap.add_argument("--mic-threshold", type=float, default=-42.0,
                    help="level (dBFS) above which the microphone counts as voice")
    ap.add_argument("--scale", type=int, default=2, choices=(1, 2, 3, 4),
                    help="frames are sent at 1/scale of the avatar's size")
    ap.add_argument("--quality", type=int, default=80, help="JPEG quality (1-95)")
    ap.add_argument("--threads", type=int, default=0, help="render threads (0: the library's)")
    ap.add_argument("--steady-model", default="-",
                    help='chunk renderer model for long utterances ("-": every frame singly)')
    ap.add_argument("--verbose", action="store_true", help="log every state change")
    args = ap.parse_args(argv)
    if not 0.1 <= args.silence_timeout <= 10:
        ap.error("--silence-timeout must be between 0.1 and 10 seconds")
    if not 1 <= args.quality <= 95:
        ap.error("--quality must be between 1 and 95")
    args.engine = "a2x" if os.path.exists(os.path.join(args.motion, "a2x_enc_stream.onnx")) \
        else "motion"
    return args


def main(argv=None):
    args = parse_args(argv)
    listener = listen(args.port)
    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.INFO,
                        format="live: %(message)s", stream=sys.stderr)
    logging.getLogger("websockets").setLevel(logging.WARNING)
    logging.getLogger("asyncio").setLevel(logging.WARNING)
    le_core.log_to_logging(log)
    le_core.set_log_level(le_core.LOG_WARN)
    # The A2X engine's speech encoder: W2V_ONNX when set, else the motion directory's w2v.onnx
    # when it carries one, named in the session's configuration.
    encoder = os.environ.get("W2V_ONNX") or os.path.join(args.motion, "w2v.onnx")
    encoder = encoder if os.path.exists(encoder) else None

    with le_core.Context(args.bundle, model=args.model, threads=args.threads) as ctx, \
            ctx.utterance(args.motion, threads=args.threads, steady_model=args.steady_model,
                          silence_timeout=args.silence_timeout, speech_encoder=encoder) as utt:
        if not utt.wait_ready(timeout=120):
            raise SystemExit("live: the %s engine did not load in two minutes" % args.engine)
        avatar = Avatar(ctx, utt, args.silence_timeout, args.scale, args.quality)
        log.info("avatar %dx%d (sent at %dx%d), %s engine", ctx.width, ctx.height, *avatar.size,
                 args.engine)
        asyncio.run(Live(avatar, args).serve(listener))


if __name__ == "__main__":
    main()
