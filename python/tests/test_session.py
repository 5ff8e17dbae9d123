"""An utterance session driven from Python gives the same frames, byte for byte, as the same
session driven from C (tests/python/utt_frames.c) for the same audio.

What is compared is what the session makes deterministic: every frame is rendered singly (no
chunk renderer, whose batching follows timing), the silence timeout is off, and the clip is
pushed once the first idle frame is ready: idle frames are made only into an empty ring, so
with nothing pulled production pauses there with the driver cursor at frame 1, whatever the
machine's speed. The A2X engine is push-size invariant. So the whole pulled sequence (one idle
frame, the speech frames, the ramp, the idle frames after it) and every byte of it are fixed
by the audio; both sides push the same pieces and pull until TAIL idle frames follow the
utterance.
"""

import hashlib
import os
import subprocess
import time
import warnings

import numpy as np
import pytest

import le_core
from le_core import FrameKind

from conftest import BUILD_DIR, kit

PIECE = 320  # samples per push (20 ms, as a real-time host pushes)
TAIL = 2  # idle frames pulled after the utterance
RAMP = 6  # the session's default ramp after an utterance ends
KEEP = (0, 20, 39)  # speech frames kept whole for the render/paste cross-check


@pytest.fixture(scope="module")
def clip(speech):
    """1.6 s of the kit's speech (40 frames), from 0.5 s in."""
    return speech[8000:8000 + 25600].copy()


def _helper():
    path = os.environ.get("LE_UTT_FRAMES") or os.path.join(BUILD_DIR, "tests", "python",
                                                            "utt_frames")
    if not os.path.exists(path):
        pytest.skip("no utt_frames helper at %s" % path)
    return path


def _c_frames(ctx, clip, tmp_path):
    """(infos, digests) of the frames the C helper pulled."""
    pcm = tmp_path / "clip.s16"
    clip.astype(np.int16).tofile(pcm)
    size = ctx.width * ctx.height * 3
    proc = subprocess.Popen([_helper(), "run", kit("bundle"), kit("a2x"), str(pcm), str(PIECE),
                             str(TAIL)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    infos, digests = [], []
    while True:
        head = proc.stdout.read(24)
        if not head:
            break
        index, kind, src, seq, _ = np.frombuffer(head, np.uint64, 1)[0], *np.frombuffer(
            head[8:], np.int32)
        infos.append((int(index), int(kind), int(src), int(seq)))
        digests.append(hashlib.sha256(proc.stdout.read(size)).hexdigest())
    err = proc.stderr.read().decode()
    assert proc.wait() == 0, err
    return infos, digests


def _py_frames(ctx, clip):
    """(infos, digests, kept speech frames, stats) of the same run through the package."""
    infos, digests, kept = [], [], {}
    with ctx.utterance(kit("a2x"), steady_model="-", silence_timeout=-1) as utt:
        assert utt.wait_ready(120), "the A2X engine did not load in time"
        end = time.monotonic() + 60
        while utt.frames_available < 1:
            assert time.monotonic() < end, "no idle frame in time"
            time.sleep(0.002)
        for i in range(0, clip.size, PIECE):
            utt.push_audio(clip[i:i + PIECE])
        utt.end_utterance()
        frame = np.empty(ctx.frame_shape, np.uint8)
        spoke, idle_after = False, 0
        while not (spoke and idle_after >= TAIL):
            got = utt.pull_frame(out=frame, timeout=60)
            assert got is not None, "no frame in time"
            _, info = got
            infos.append((info.index, int(info.kind), info.src_idx, info.seq))
            digests.append(hashlib.sha256(frame).hexdigest())
            if info.kind == FrameKind.SPEECH and info.seq in KEEP:
                kept[info.seq] = frame.copy()
            spoke, idle_after = (True, 0) if info.kind != FrameKind.IDLE else (spoke,
                                                                               idle_after + spoke)
        stats, status = utt.stats(), utt.render_status()
    return infos, digests, kept, stats, status


def test_python_session_frames_equal_the_c_session(ctx, clip, tmp_path):
    frames = le_core.frames_for(clip.size)
    c_infos, c_digests = _c_frames(ctx, clip, tmp_path)
    infos, digests, kept, stats, status = _py_frames(ctx, clip)

    # The sequence the recipe fixes: idle 0, speech from driver frame 1, the ramp, idle again.
    nt = ctx.nt
    want = [(0, FrameKind.IDLE, 0, -1)]
    want += [(1 + k, FrameKind.SPEECH, (1 + k) % nt, k) for k in range(frames)]
    want += [(1 + frames + r, FrameKind.RAMP, (1 + frames + r) % nt, -1) for r in range(RAMP)]
    want += [(1 + frames + RAMP + t, FrameKind.IDLE, (1 + frames + RAMP + t) % nt, -1)
             for t in range(TAIL)]
    assert infos == want
    assert c_infos == want
    mismatched = [i for i, (a, b) in enumerate(zip(digests, c_digests)) if a != b]
    assert not mismatched, "frames differing between Python and C: %s" % mismatched
    assert len(set(digests[1:1 + frames])) == frames  # the speech frames are all different

    assert (stats.frames_pulled, stats.speech_frames_pulled, stats.utterances) == (
        len(want), frames, 1)
    assert not status.fatal and status.failures == 0, status.text

    # The speech frames are also what the context renders and pastes for the A2X engine's
    # keypoints of that audio, walked from the same driver frame.
    with le_core.A2X(kit("a2x")) as a2x:
        a2x.reset(start=1, direction=1, loop=True)
        a2x.push(clip)
        a2x.finish()
        assert a2x.total == frames
        motion = a2x.pull(frames)
    assert len(motion.src_idx) == frames
    for seq, frame in kept.items():
        si = int(motion.src_idx[seq])
        crop = ctx.render_kp_crop(si, motion.base[seq], motion.kp[seq], planes=True)
        np.testing.assert_array_equal(ctx.paste_crop(si, crop), frame,
                                      err_msg="speech frame %d" % seq)


def test_configured_session_names_its_encoder_and_keeps_the_picture_moving(ctx, clip,
                                                                          monkeypatch):
    """speech_encoder with W2V_ONNX unset, the teeth stage armed at creation, idle frames while
    the utterance listens: it speaks, borrows teeth, and never jumps a driver frame."""
    monkeypatch.delenv("W2V_ONNX", raising=False)
    with pytest.raises(le_core.Error, match="^le_utt_create_with: pipelined_paste 2 is none of"):
        ctx.utterance(kit("a2x"), pipelined_paste=2)
    with ctx.utterance(kit("a2x"), steady_model="-", speech_encoder=kit("a2x", "w2v.onnx"),
                       teeth=True, idle_while_listening=True, pipelined_paste=0) as utt:
        assert utt.wait_ready(120), "the A2X engine did not load in time"
        utt.push_audio(clip)
        utt.end_utterance()
        frame = np.empty(ctx.frame_shape, np.uint8)
        infos, spoke = [], False
        while not (spoke and infos[-1].kind == FrameKind.IDLE):
            got = utt.pull_frame(out=frame, timeout=60)
            assert got is not None, "no frame in time"
            infos.append(got[1])
            spoke |= got[1].kind == FrameKind.SPEECH
        assert utt.tessera_stats().borrowed >= sum(i.kind == FrameKind.SPEECH for i in infos)
        assert not utt.render_status().fatal
    nt = ctx.nt
    for a, b in zip(infos, infos[1:]):
        d = (b.src_idx - a.src_idx) % nt
        assert min(d, nt - d) <= 1, (a, b)


def test_a_push_before_ready_waits_for_the_engine_and_nothing_is_dropped(ctx, clip):
    """The first push waits until the session is ready (the library would drop audio pushed
    earlier): a clip pushed right after creation is spoken whole."""
    frames = le_core.frames_for(clip.size)
    with ctx.utterance(kit("a2x"), steady_model="-", speech_encoder=kit("a2x", "w2v.onnx"),
                       silence_timeout=-1) as utt:
        ready_before = utt.ready()
        utt.push_audio(clip)
        assert utt.ready()
        utt.end_utterance()
        seqs, spoke = [], False
        while True:
            frame, info = utt.pull_frame(timeout=None)  # waits as long as it takes
            if info.kind == FrameKind.SPEECH:
                seqs.append(info.seq)
            spoke |= info.kind != FrameKind.IDLE
            if spoke and info.kind == FrameKind.IDLE:
                break
    print("ready before the first push: %s" % ready_before)
    assert seqs == list(range(frames))


def test_a_push_to_a_session_whose_engine_failed_raises_its_text(ctx, tmp_path):
    with ctx.utterance(tmp_path, steady_model="-") as utt:  # an empty motion directory
        with pytest.raises(le_core.Error) as e:
            utt.push_audio(np.zeros(320, np.int16))
        assert str(e.value).startswith("le_motion_create: ")


# (case, audio, how many samples are refused, the first of them)
NON_FINITE = [
    ("NaN in float32", np.array([0.0, 0.25, np.nan, 0.5], np.float32), 1, 2),
    ("infinity in float64", np.array([np.inf, 0.0, -np.inf], np.float64), 2, 0),
    ("NaN in float16", np.array([0.0, np.nan, np.nan], np.float16), 2, 1),
]


@pytest.mark.parametrize("case, pcm, bad, first", NON_FINITE, ids=[c[0] for c in NON_FINITE])
def test_float_audio_holding_nan_or_infinity_is_refused(ctx, tmp_path, case, pcm, bad, first):
    """Refused before any C call and before any cast (no NumPy warning), for the session's
    push and for the engines' float pushes alike."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with ctx.utterance(tmp_path, steady_model="-") as utt:
            with pytest.raises(le_core.ArgumentError) as e:
                utt.push_audio(pcm)
            assert str(e.value).startswith(
                "Utterance.push_audio: pcm holds NaN or infinity: %d of %d samples, the first at "
                "index %d (" % (bad, pcm.size, first))
            assert utt.stats().state == le_core.State.IDLE
        with le_core.Motion(kit("motion")) as motion:
            with pytest.raises(le_core.ArgumentError, match="^Motion.push: pcm holds NaN"):
                motion.push(pcm)
            motion.push(np.zeros(640, np.float32))
            motion.finish()
            assert motion.total == 1  # the refused audio never reached the engine


@pytest.mark.parametrize("timeout, phrase", [
    ("1", "timeout must be a number, got str"),
    (float("nan"), "timeout must be a number of seconds or None, got nan"),
])
def test_pull_frame_refuses_a_timeout_that_is_no_number(ctx, tmp_path, timeout, phrase):
    with ctx.utterance(tmp_path, steady_model="-") as utt:
        with pytest.raises(le_core.ArgumentError) as e:
            utt.pull_frame(timeout=timeout)
        assert str(e.value) == "Utterance.pull_frame: " + phrase
        for wait in (None, float("inf")):  # without limit: the next idle frame
            frame, info = utt.pull_frame(timeout=wait)
            assert info.kind == FrameKind.IDLE and frame.shape == ctx.frame_shape
