"""The messages between the page and the server, on one WebSocket.

Page to server:
  binary   microphone samples: 16 kHz mono, 16-bit little-endian, 1 to MAX_MIC_SAMPLES of them
  text     JSON objects: {"type": "mic", "on": true|false}   the microphone started or stopped
                         {"type": "say", "text": "..."}       speak typed text
                         {"type": "stop"}                     interrupt
Server to page:
  binary   a frame: FRAME_HEAD (kind, flags, samples n, seq, index, JPEG bytes m), then n
           samples of the frame's speech (16 kHz int16, the 40 ms the frame shows; only speech
           frames carry them), then m bytes of JPEG
  text     JSON objects: "hello" (frame size, rate), "status" (state, fps, latency, ...),
           "busy" (another page has the avatar), "error" (a request refused, with its reason)

Anything else from the page is refused with a reason (BadMessage) and dropped by the server.
"""

import json
import struct

import numpy as np

MAX_MIC_SAMPLES = 16000  # one second per message
MAX_TEXT_MESSAGE = 4096  # characters of a JSON message
# Larger messages are not read at all: the socket library closes the connection (code 1009).
MAX_MESSAGE = 1 << 20

# kind (0 idle, 1 speech, 2 ramp), flags (0), samples, seq (-1 outside speech), index, JPEG bytes
FRAME_HEAD = struct.Struct("<BBHiII")


class BadMessage(ValueError):
    """A message from the page that is dropped; the text says why."""


def pack_frame(kind, seq, index, audio, jpeg):
    audio = np.ascontiguousarray(audio, "<i2")
    head = FRAME_HEAD.pack(kind, 0, audio.size, seq, index & 0xFFFFFFFF, len(jpeg))
    return b"".join((head, audio.tobytes(), jpeg))


def unpack_frame(data):
    """(kind, seq, index, audio int16, jpeg bytes) of a frame message (for tests and tools)."""
    kind, _, n, seq, index, m = FRAME_HEAD.unpack_from(data)
    at = FRAME_HEAD.size
    if len(data) != at + 2 * n + m:
        raise BadMessage("frame of %d bytes, expected %d" % (len(data), at + 2 * n + m))
    audio = np.frombuffer(data, "<i2", n, at)
    return kind, seq, index, audio, bytes(data[at + 2 * n:])


def parse(message):
    """A page message as ("audio", int16 array), ("mic", bool), ("say", str) or ("stop", None);
    BadMessage for anything else."""
    if isinstance(message, (bytes, bytearray, memoryview)):
        size = len(message)
        if size == 0 or size % 2 or size > 2 * MAX_MIC_SAMPLES:
            raise BadMessage("microphone message of %d bytes (expected an even count from 2 to "
                             "%d)" % (size, 2 * MAX_MIC_SAMPLES))
        return "audio", np.frombuffer(message, "<i2").astype(np.int16)
    if not isinstance(message, str):
        raise BadMessage("message of type %s" % type(message).__name__)
    if len(message) > MAX_TEXT_MESSAGE:
        raise BadMessage("text message of %d characters (at most %d)" % (len(message),
                                                                        MAX_TEXT_MESSAGE))
    try:
        obj = json.loads(message)
    except ValueError as e:
        raise BadMessage("text message is not JSON (%s)" % e) from None
    if not isinstance(obj, dict):
        raise BadMessage("JSON message is a %s, not an object" % type(obj).__name__)
    kind = obj.get("type")
    if kind == "mic":
        on = obj.get("on")
        if not isinstance(on, bool):
            raise BadMessage('"mic" message without a true/false "on"')
        return "mic", on
    if kind == "say":
        text = obj.get("text")
        if not isinstance(text, str):
            raise BadMessage('"say" message without a "text" string')
        return "say", text
    if kind == "stop":
        return "stop", None
    raise BadMessage("unknown message type %r" % (str(kind)[:40],))


def text(kind, **fields):
    """A server message for the page (JSON text)."""
    fields["type"] = kind
    return json.dumps(fields, separators=(",", ":"))
