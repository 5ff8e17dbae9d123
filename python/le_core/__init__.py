"""le_core from Python: render a speaking avatar on the CPU in real time.

A thin binding over the library's C interface (ctypes, no compiled extension) with NumPy
arrays for audio, keypoints and frames::

    import le_core

    with le_core.Context("avatar_dir") as ctx, ctx.utterance("motion_dir") as utt:
        utt.wait_ready()
        utt.push_audio(pcm16k)          # int16 or float, 16 kHz mono
        utt.end_utterance()
        frame, info = utt.pull_frame(timeout=1.0)

Every failure raises le_core.Error carrying the library's own text. The library is found
through LE_CORE_LIB, then beside the installed package, then in a source checkout's build/.
"""

from ._errors import ArgumentError, Error, NotAvailableError
from ._version import __version__
from .context import (Context, Prior, host_kp_rows, library_path, resolve_bundle, resolve_member,
                      version)
from .engines import A2X, FCA, FRAME_SAMPLES, Motion, MotionFrames, frames_for
from .log import (LOG_INFO, LOG_OFF, LOG_WARN, log_to_logging, set_ffmpeg_log, set_log_handler,
                  set_log_level)
from .stream import Stream
from .tessera import (STAMP_KEYS, Stamp, TesseraCarriage, TesseraMembers, TesseraParts,
                      slot_keys as tessera_slot_keys, tessera_run)
from .utterance import (FrameInfo, FrameKind, RenderStatus, State, Stats, SynthWeights,
                        TesseraStats, Utterance)


def available(name):
    """True when the loaded library exports C function `name` (e.g. "le_stream_run")."""
    from ._lib import lib

    return lib().has(name)


__all__ = [
    "A2X", "ArgumentError", "Context", "Error", "FCA", "FRAME_SAMPLES", "FrameInfo", "FrameKind",
    "LOG_INFO", "LOG_OFF", "LOG_WARN", "Motion", "MotionFrames", "NotAvailableError", "Prior",
    "RenderStatus", "STAMP_KEYS", "Stamp", "State", "Stats", "Stream", "SynthWeights",
    "TesseraCarriage", "TesseraMembers", "TesseraParts", "TesseraStats", "Utterance",
    "__version__", "available", "frames_for", "host_kp_rows", "library_path", "log_to_logging",
    "resolve_bundle", "resolve_member", "set_ffmpeg_log", "set_log_handler", "set_log_level",
    "tessera_run",
    "tessera_slot_keys", "version",
]
