"""le_core from Python: render a speaking avatar on the CPU in real time.

A thin binding over the library's C interface (ctypes, no compiled extension) with NumPy
arrays for audio, keypoints and frames::

    import le_core

    with le_core.Context("build/demo/bundle") as ctx, \
            ctx.utterance("build/demo/motion") as utt:
        utt.push_audio(pcm)             # int16 or float, 16 kHz mono; waits until ready
        utt.end_utterance()
        frame, info = utt.pull_frame(timeout=1.0)

Every failure raises le_core.Error carrying the library's own text. The library is found
through LE_CORE_LIB, then where the package was installed from or with, beside the package, in
a source checkout's build/, through pkg-config, and on the system's loader path. Its log lines
go to the logger "le_core".
"""

from ._errors import ArgumentError, Error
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

__all__ = [
    "A2X", "ArgumentError", "Context", "Error", "FCA", "FRAME_SAMPLES", "FrameInfo", "FrameKind",
    "LOG_INFO", "LOG_OFF", "LOG_WARN", "Motion", "MotionFrames", "Prior",
    "RenderStatus", "STAMP_KEYS", "Stamp", "State", "Stats", "Stream", "SynthWeights",
    "TesseraCarriage", "TesseraMembers", "TesseraParts", "TesseraStats", "Utterance",
    "__version__", "frames_for", "host_kp_rows", "library_path", "log_to_logging",
    "resolve_bundle", "resolve_member", "set_ffmpeg_log", "set_log_handler", "set_log_level",
    "tessera_run",
    "tessera_slot_keys", "version",
]
