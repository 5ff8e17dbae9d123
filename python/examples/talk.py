#!/usr/bin/env python3
"""Makes the avatar say a WAV file: renders it to an MP4 with the sound.

    python3 talk.py AVATAR_BUNDLE MOTION_DIR speech.wav talk.mp4 [--no-teeth]

The speech goes into an utterance session, the frames come out as NumPy arrays and go straight
into ffmpeg through a pipe, which encodes them and adds the sound. The session borrows teeth
from the bundle's tessera members when it carries them (--teeth insists, --no-teeth does
without), and the A2X engine's speech encoder is named in the session's configuration (the
motion directory's w2v.onnx unless --speech-encoder names another).
"""
import argparse
import os
import subprocess

import numpy as np

import le_core


def read_speech(path):
    """Any audio file as 16 kHz mono 16-bit samples, decoded by ffmpeg."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "s16le", "-ac", "1",
                          "-ar", "16000", "-"], stdout=subprocess.PIPE, check=True).stdout
    return np.frombuffer(raw, np.int16)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("bundle", help="avatar bundle (directory or .imx)")
    ap.add_argument("motion", help="motion directory (A2X or motion engine)")
    ap.add_argument("speech", help="speech to say (WAV, or anything ffmpeg reads)")
    ap.add_argument("out", help="the MP4 to write")
    ap.add_argument("--teeth", action=argparse.BooleanOptionalAction, default=None,
                    help="borrow the teeth from the bundle's tessera members (default: when the "
                         "bundle carries them)")
    ap.add_argument("--speech-encoder", metavar="ONNX",
                    help="the A2X engine's speech encoder (default: MOTION_DIR/w2v.onnx)")
    args = ap.parse_args()

    encoder = args.speech_encoder or os.path.join(args.motion, "w2v.onnx")
    if args.speech_encoder is None and not os.path.exists(encoder):
        encoder = None  # the motion engine needs none
    teeth = args.teeth
    if teeth is None:
        with le_core.TesseraCarriage(args.bundle) as carriage:
            teeth = carriage.complete

    pcm = read_speech(args.speech)
    with le_core.Context(args.bundle) as ctx, \
            ctx.utterance(args.motion, speech_encoder=encoder, teeth=teeth) as utt:
        if not utt.wait_ready(timeout=60):
            raise SystemExit("the motion engine did not load in a minute")

        video = subprocess.Popen(
            ["ffmpeg", "-v", "error", "-y",
             "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", "%dx%d" % (ctx.width, ctx.height),
             "-r", "25", "-i", "-",  # the frames, from this script
             "-i", args.speech,  # the sound
             "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-pix_fmt", "yuv420p",
             "-crf", "20", "-c:a", "aac", "-movflags", "+faststart", args.out],
            stdin=subprocess.PIPE)

        utt.push_audio(pcm)
        utt.end_utterance()
        spoke = False
        while True:
            got = utt.pull_frame(timeout=30)
            if got is None:
                raise SystemExit("no frame for 30 s: %s" % (utt.render_status(),))
            frame, info = got
            if info.kind == le_core.FrameKind.IDLE:
                if spoke:
                    break  # speech and the ease back to rest are done
                continue  # the avatar idling before the speech starts
            spoke = True
            video.stdin.write(frame.data)

        video.stdin.close()
        if video.wait() != 0:
            raise SystemExit("ffmpeg failed")
        if teeth:
            stats = utt.tessera_stats()
            if stats.state < 0:
                raise SystemExit("the teeth stage failed: %s" % stats.text)
            print("teeth borrowed in %d frames" % stats.borrowed)
    print("wrote", args.out)


if __name__ == "__main__":
    try:
        main()
    except le_core.Error as e:  # the library's own text, without a traceback
        raise SystemExit("talk.py: %s" % e)
