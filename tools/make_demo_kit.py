#!/usr/bin/python3
"""Generates the demo avatar kit: an avatar bundle (directory and IMX container), a small
feature-synthesis bundle, the A2X and motion-engine directories and two speech clips.

Everything is procedural and deterministic for a given seed. See tools/README.md for the layout.

  /usr/bin/python3 tools/make_demo_kit.py --out build/demo [--hd] [--crop 512] [--prior-hevc]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kit_audio  # noqa: E402
import kit_imx  # noqa: E402
import kit_onnx  # noqa: E402
import kit_scene  # noqa: E402
import kit_tessera  # noqa: E402

FPS = 25
BAND_ROWS = 24


def rng_for(seed, what):
    return np.random.default_rng([seed, sum(ord(c) * (i + 1) for i, c in enumerate(what))])


def write_raw(path, arr, dtype):
    np.ascontiguousarray(arr, dtype=dtype).tofile(path)


class Ffmpeg:
    """An ffmpeg process fed raw RGB frames on its standard input."""

    def __init__(self, w, h, outputs):
        cmd = ["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "rawvideo",
               "-pix_fmt", "rgb24", "-s", "%dx%d" % (w, h), "-r", str(FPS), "-i", "-"]
        self.proc = subprocess.Popen(cmd + outputs, stdin=subprocess.PIPE)

    def write(self, data):
        self.proc.stdin.write(data)

    def close(self):
        self.proc.stdin.close()
        if self.proc.wait() != 0:
            raise RuntimeError("ffmpeg failed")


def pooled_features(P, A, bias):
    """64 x 32 x 32 features of a prior crop: a fixed non-linear mix of its colours and place."""
    crop = P.shape[1]
    k = crop // 32
    small = P.reshape(3, 32, k, 32, k).mean(axis=(2, 4))
    c = (np.arange(32, dtype=np.float32) + 0.5) / 16.0 - 1.0
    xx = np.broadcast_to(c[None, :], (32, 32))
    yy = np.broadcast_to(c[:, None], (32, 32))
    x = np.stack([small[0], small[1], small[2], xx, yy]).reshape(5, -1)
    return np.tanh(A @ x + bias[:, None]).reshape(64, 32, 32)


def fs_features(P, A, bias):
    """64 x 64 x 64 reduced features: channels 0-2 the prior at 64 x 64, the rest a mix."""
    crop = P.shape[1]
    k = crop // 64
    small = P.reshape(3, 64, k, 64, k).mean(axis=(2, 4))
    out = np.empty((64, 64, 64), dtype=np.float32)
    out[:3] = small
    out[3:] = np.tanh(A @ small.reshape(3, -1) + bias[:, None]).reshape(61, 64, 64)
    return out


def write_bundle(d, seed, W, H, crop, NT, prior_hevc, fs_red, jpeg_dir, models, log):
    """Writes one avatar bundle directory d and returns the target keypoints (NT x 63)."""
    os.makedirs(os.path.join(d, "drive"), exist_ok=True)
    head = kit_scene.Head(W, H, crop, NT)
    rng = rng_for(seed, "features")
    A_pool = rng.standard_normal((64, 5)).astype(np.float32) * 1.5
    b_pool = rng.standard_normal(64).astype(np.float32) * 0.3
    A_fs = rng.standard_normal((61, 3)).astype(np.float32) * 1.5
    b_fs = rng.standard_normal(61).astype(np.float32) * 0.3

    outs = ["-an", "-c:v", "libx264", "-preset", "faster", "-tune", "zerolatency", "-crf", "16",
            "-pix_fmt", "yuv420p", "-threads", "1", "-g", "12", "-movflags", "+faststart",
            "-fflags", "+bitexact",
            "-flags:v", "+bitexact", "-map_metadata", "-1",
            os.path.join(d, "target_frames.mp4")]
    if jpeg_dir:
        os.makedirs(os.path.join(d, "target_frames"), exist_ok=True)
        outs += ["-an", "-c:v", "mjpeg", "-q:v", "3", "-pix_fmt", "yuvj420p", "-start_number",
                 "0", "-fflags", "+bitexact", "-flags:v", "+bitexact",
                 os.path.join(d, "target_frames", "frame_%06d.jpg")]
    driver = Ffmpeg(W, H, outs)
    prior_video = None
    if prior_hevc:
        prior_video = Ffmpeg(crop, crop, [
            "-an", "-c:v", "libx265", "-preset", "fast", "-x265-params",
            "log-level=error:crf=8:keyint=12", "-pix_fmt", "yuv444p", "-tag:v", "hvc1",
            "-threads", "2", "-fflags", "+bitexact", "-flags:v", "+bitexact",
            "-map_metadata", "-1", os.path.join(d, "P_hevc.mov")])

    f_pooled = open(os.path.join(d, "pooled64.f16"), "wb")
    f_prior = None if prior_hevc else open(os.path.join(d, "P.f16"), "wb")
    f_fs = open(os.path.join(d, "fs_red.f16"), "wb") if fs_red else None
    M = np.zeros((NT, 6), dtype=np.float32)
    target = np.zeros((NT, 63), dtype=np.float32)
    # the transforms are stored on a canvas of half the size (the paste-space stamp)
    src_w, src_h = W // 2, H // 2
    try:
        for t in range(NT):
            for y0 in range(0, H, BAND_ROWS):
                driver.write(kit_scene.driver_band(W, H, head, t, y0, min(y0 + BAND_ROWS, H))
                             .tobytes())
            P = kit_scene.prior_crop(W, H, head, t)
            if f_prior:
                f_prior.write(P.astype(np.float16).tobytes())
            if prior_video:
                prior_video.write((P.transpose(1, 2, 0) * 255.0 + 0.5).astype(np.uint8).tobytes())
            f_pooled.write(pooled_features(P, A_pool, b_pool).astype(np.float16).tobytes())
            if f_fs:
                f_fs.write(fs_features(P, A_fs, b_fs).astype(np.float16).tobytes())
            Mc = head.M(t)
            Mc[0] *= src_w / W
            Mc[1] *= src_h / H
            M[t] = Mc.reshape(-1)
            target[t] = kit_scene.frame_keypoints(head, t).reshape(-1)
    finally:
        f_pooled.close()
        if f_prior:
            f_prior.close()
        if f_fs:
            f_fs.close()
        driver.close()
        if prior_video:
            prior_video.close()
    log("  %d frames drawn" % NT)

    write_raw(os.path.join(d, "M.f32"), M, "<f4")
    write_raw(os.path.join(d, "xs_target.bin"), target, "<f4")
    write_raw(os.path.join(d, "mask_512.u8"), kit_scene.feather_mask(crop), np.uint8)
    # idle drive loop: every source frame in order, the lips breathing a little
    frames = NT
    ph = 2.0 * np.pi * np.arange(frames) / max(frames, 1)
    idle = (0.12 * (1.0 + np.sin(3.0 * ph)))[:, None] * (0.045 * kit_audio.LIPDIR)[None, :]
    si = np.arange(frames, dtype=np.int32) % NT
    write_raw(os.path.join(d, "drive", "xs.f32"), target[si], "<f4")
    write_raw(os.path.join(d, "drive", "xd.f32"), target[si] + idle, "<f4")
    write_raw(os.path.join(d, "drive", "si.i32"), si, "<i4")

    manifest = {
        "format": "le-bundle-v0",
        "agent": "le-demo-avatar",
        "NT": NT,
        "W": W,
        "H": H,
        "M_src_w": src_w,
        "M_src_h": src_h,
        "crop": crop,
        # The rendered crop is already as sharp as the driver video: a light unsharp mask keeps
        # speech, ramp and idle frames equally sharp (tests/kit/kit_sharpness_test.cc; 1.3
        # made the face 2.5x the edge energy of the idle frames and popped at every switch).
        "amount": 0.06,
        "sigma": 2.0,
        "ksize": 13,
        "frames": frames,
        "target_frames_mp4": "target_frames.mp4",
    }
    if jpeg_dir:
        manifest["target_frames"] = "target_frames"
    if prior_hevc:
        manifest["P_hevc"] = "P_hevc.mov"
    manifest["generator"] = {"tool": "tools/make_demo_kit.py", "seed": seed}
    with open(os.path.join(d, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=2)
        f.write("\n")

    rng = rng_for(seed, "director")
    for name, build in models:
        kit_onnx.save(build(rng), os.path.join(d, name))
    log("  %d models written" % len(models))
    return target


def write_a2x_dir(d, dirs, target, with_wn):
    os.makedirs(d, exist_ok=True)
    meta = {"h": kit_audio.H_A2X, "window": 1, "left": 2, "layers": 2, "silence_prime": 0,
            "width": bool(with_wn)}
    with open(os.path.join(d, "a2x_meta.json"), "w") as f:
        json.dump(meta, f, indent=2)
        f.write("\n")
    write_raw(os.path.join(d, "a2x_pos.f32"), kit_audio.a2x_pos(), "<f4")
    write_raw(os.path.join(d, "a2x_norm.f32"), kit_audio.a2x_norm(), "<f4")
    write_raw(os.path.join(d, "xs_target.bin"), target, "<f4")
    kit_onnx.save(kit_audio.a2x_encoder(dirs, with_wn), os.path.join(d, "a2x_enc_stream.onnx"))
    kit_onnx.save(kit_audio.a2x_decoder(dirs), os.path.join(d, "a2x_dec.onnx"))
    write_speech_encoders(d, dirs)


def write_speech_encoders(d, dirs):
    kit_onnx.save(kit_audio.legacy_encoder(dirs), os.path.join(d, "w2v.onnx"))
    kit_onnx.save(kit_audio.window_trunk(dirs),
                  os.path.join(d, "audio_encoder_fp16_window_trunk.onnx"))
    kit_onnx.save(kit_audio.window_head(dirs),
                  os.path.join(d, "audio_encoder_fp16_window_head.onnx"))


def write_motion_dir(d, dirs, target, seed):
    os.makedirs(d, exist_ok=True)
    NT = target.shape[0]
    rng = rng_for(seed, "motion")
    meta = {"nt": NT, "n_src": NT, "n_emo": kit_audio.N_EMO, "s_bridge": 1.0,
            "delta_pitch": 0.0}
    with open(os.path.join(d, "meta.json"), "w") as f:
        json.dump(meta, f, indent=2)
        f.write("\n")
    files = {
        "hubert_stft_window.bin": kit_audio.stft_window(),
        "hubert_stft_binmat.bin": kit_audio.mel_matrix(),
        "hubert_fmean.bin": np.zeros(1024, dtype=np.float32),
        "hubert_fstd.bin": np.ones(1024, dtype=np.float32),
        "emo.bin": rng.standard_normal((kit_audio.N_EMO, 8)).astype(np.float32) * 0.1,
        "ch_xs_info.bin": kit_audio.keypoint_info(target[0]),
        "ch_sc.bin": (rng.standard_normal(63) * 0.1).astype(np.float32),
        "ch_eye_open.bin": np.array([0.3, 0.3], dtype=np.float32),
        "ch_eye_ball.bin": np.zeros(6, dtype=np.float32),
        "v_min_max.bin": np.concatenate([np.full(265, -100.0), np.full(265, 100.0)]),
        "src_xs_info.bin": np.stack([kit_audio.keypoint_info(target[i]) for i in range(NT)]),
        "xs_target.bin": target,
    }
    for name, arr in files.items():
        write_raw(os.path.join(d, name), arr, "<f4")
    kit_onnx.save(kit_audio.hubert_student(dirs), os.path.join(d, "hubert_student.onnx"))
    kit_onnx.save(kit_audio.lmdm(dirs), os.path.join(d, "lmdm.onnx"))
    kit_onnx.save(kit_audio.stitch(), os.path.join(d, "stitch.onnx"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True, help="kit directory (replaced)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--hd", action="store_true", help="1920 x 1080 driver frames (else 1280 x 720)")
    ap.add_argument("--crop", type=int, choices=(256, 512), default=256)
    ap.add_argument("--frames", type=int, default=48, help="NT, source frames of the bundle")
    ap.add_argument("--prior-hevc", action="store_true",
                    help="ship the prior as P_hevc.mov (H.265 yuv444p) instead of P.f16")
    ap.add_argument("--no-imx", action="store_true", help="skip the IMX container")
    ap.add_argument("--donors", type=int, default=256,
                    help="donors in the teeth bank (1..1024, default 256)")
    ap.add_argument("--quiet", action="store_true")
    args = ap.parse_args()

    t0 = time.time()

    def log(msg):
        if not args.quiet:
            print("[make_demo_kit] %s (%.1f s)" % (msg, time.time() - t0), flush=True)

    W, H = (1920, 1080) if args.hd else (1280, 720)
    crop = args.crop
    out = os.path.abspath(args.out)
    if os.path.isdir(out):
        shutil.rmtree(out)
    os.makedirs(out)

    def director(b):
        return lambda rng: kit_onnx.director(b, crop, rng)

    # the b1 director once more with GridSampleFast baked into its graph (uses no random draws,
    # so the other models keep their weights)
    built = {}

    def director_b1(rng):
        built["b1"] = kit_onnx.director(1, crop, rng)
        return built["b1"]

    log("bundle %dx%d crop %d NT %d%s" % (W, H, crop, args.frames,
                                         ", prior as HEVC" if args.prior_hevc else ""))
    dirs = kit_audio.Directions(rng_for(args.seed, "speech"))
    def conv_director(kind):
        # The standard b1 director's weights (a fresh generator of the same seed) plus the
        # convolution branch, whose int8 layers are quantised from the float ones.
        return lambda rng: kit_onnx.director(1, crop, rng_for(args.seed, "director"),
                                             refine=(kind, rng_for(args.seed, "refine")))

    models = [("model_b1.onnx", director_b1),
              ("model_b1_gsf.onnx", lambda rng: kit_onnx.bake_gridsample_fast(built["b1"])),
              ("model_b8.onnx", director(8)),
              ("model_b24_fp32.onnx", director(24)),
              ("fca_stream.onnx", lambda rng: kit_audio.fca_decoder(dirs)),
              ("model_b1_conv.onnx", conv_director("float")),
              ("model_b1_int8.onnx", conv_director("int8")),
              ("model_render.onnx", director(1))]
    bundle = os.path.join(out, "bundle")
    target = write_bundle(bundle, args.seed, W, H, crop, args.frames, args.prior_hevc,
                          fs_red=False, jpeg_dir=True, models=models, log=log)
    tessera = kit_tessera.write_members(bundle, target, crop, args.seed, args.donors,
                                        rng_for(args.seed, "tessera"))
    log("tessera members: %d donors, bands %dx%d" % (tessera["n_donors"], tessera["band_w"],
                                                      tessera["band_h"]))
    if not args.no_imx:
        n = kit_imx.write_imx(bundle, os.path.join(out, "bundle.imx"))
        log("bundle.imx: %d members" % n)

    log("feature-synthesis bundle")
    fs_models = [("model_b1_fs.onnx", lambda rng: kit_onnx.feature_synth(1, crop, rng)),
                 ("model_b1.onnx", director(1))]
    write_bundle(os.path.join(out, "bundle_fs"), args.seed, W, H, crop, 8, False, fs_red=True,
                 jpeg_dir=False, models=fs_models, log=log)

    log("motion directories")
    write_a2x_dir(os.path.join(out, "a2x"), dirs, target, with_wn=False)
    write_a2x_dir(os.path.join(out, "a2x_wn"), dirs, target, with_wn=True)
    write_motion_dir(os.path.join(out, "motion"), dirs, target, args.seed)

    log("speech")
    os.makedirs(os.path.join(out, "speech"))
    kit_audio.speech_clips(os.path.join(out, "speech"))

    info = {"seed": args.seed, "W": W, "H": H, "crop": crop, "NT": args.frames,
            "prior_hevc": args.prior_hevc, "imx": not args.no_imx,
            "lip_rows": list(kit_scene.LIP_ROWS), "lip_upper": list(kit_scene.LIP_UPPER),
            "lip_lower": list(kit_scene.LIP_LOWER), "donors": tessera["n_donors"]}
    with open(os.path.join(out, "kit.json"), "w") as f:
        json.dump(info, f, indent=2)
        f.write("\n")
    log("done: %s" % out)


if __name__ == "__main__":
    main()
