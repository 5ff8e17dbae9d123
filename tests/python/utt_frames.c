/* Drives an utterance session through the C interface the way the Python binding's test does,
 * and writes every pulled frame to standard output, so the test can compare the two paths
 * byte for byte.
 *
 *   utt_frames layout
 *     prints size and field offsets of the interface's structures, one per line:
 *     "<struct> <size> <field>=<offset> ..."
 *   utt_frames run BUNDLE MOTION_DIR PCM_FILE PIECE TAIL
 *     PCM_FILE: raw 16 kHz mono int16 (native byte order). Per pulled frame it writes a 24-byte
 *     record (uint64 index, int32 kind, int32 srcIdx, int32 seq, int32 0) and W x H x 3 bytes.
 *
 * The run is timing-independent: the session renders every frame singly (no chunk renderer,
 * whose batching depends on timing), the silence timeout is off, and the clip is pushed only
 * once the first idle frame is ready: idle frames are made only into an empty ring, so with
 * nothing pulled production pauses there with the driver cursor at frame 1, and the utterance
 * starts at that frame whatever the machine's speed. The A2X engine is push-size invariant, so
 * the speech frames depend only on the audio. Pulling stops once TAIL idle frames followed the
 * utterance's last speech or ramp frame.
 */
#define _POSIX_C_SOURCE 200809L
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "le/le.h"

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static void sleep_ms(int ms) {
  struct timespec t = {0, (long)ms * 1000000L};
  nanosleep(&t, NULL);
}

static int fail(const char* what, const char* why) {
  fprintf(stderr, "utt_frames: %s: %s\n", what, why);
  return 1;
}

static int layout(void) {
  printf(
      "le_utt_opts %zu motion_dir=%zu threads=%zu motion_ep=%zu steady_model=%zu batch=%zu "
      "silence_timeout=%zu ramp_frames=%zu interrupt_ramp_frames=%zu\n",
      sizeof(le_utt_opts), offsetof(le_utt_opts, motion_dir), offsetof(le_utt_opts, threads),
      offsetof(le_utt_opts, motion_ep), offsetof(le_utt_opts, steady_model),
      offsetof(le_utt_opts, batch), offsetof(le_utt_opts, silence_timeout),
      offsetof(le_utt_opts, ramp_frames), offsetof(le_utt_opts, interrupt_ramp_frames));
  printf("le_utt_frame_info %zu index=%zu kind=%zu srcIdx=%zu seq=%zu\n", sizeof(le_utt_frame_info),
         offsetof(le_utt_frame_info, index), offsetof(le_utt_frame_info, kind),
         offsetof(le_utt_frame_info, srcIdx), offsetof(le_utt_frame_info, seq));
  printf(
      "le_utt_stats %zu frames_pulled=%zu speech_frames_pulled=%zu utterances=%zu "
      "first_frame_latency_ms=%zu render_ms=%zu state=%zu\n",
      sizeof(le_utt_stats), offsetof(le_utt_stats, frames_pulled),
      offsetof(le_utt_stats, speech_frames_pulled), offsetof(le_utt_stats, utterances),
      offsetof(le_utt_stats, first_frame_latency_ms), offsetof(le_utt_stats, render_ms),
      offsetof(le_utt_stats, state));
  printf(
      "le_utt_config %zu struct_size=%zu opts=%zu speech_encoder=%zu pipelined_paste=%zu "
      "teeth=%zu idle_while_listening=%zu\n",
      sizeof(le_utt_config), offsetof(le_utt_config, struct_size), offsetof(le_utt_config, opts),
      offsetof(le_utt_config, speech_encoder), offsetof(le_utt_config, pipelined_paste),
      offsetof(le_utt_config, teeth), offsetof(le_utt_config, idle_while_listening));
  return 0;
}

static int16_t* read_pcm(const char* path, int* n) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  fseek(f, 0, SEEK_END);
  long bytes = ftell(f);
  fseek(f, 0, SEEK_SET);
  int16_t* pcm = malloc(bytes > 0 ? (size_t)bytes : 1);
  *n = (int)(bytes / 2);
  if (pcm && fread(pcm, 2, (size_t)*n, f) != (size_t)*n) {
    free(pcm);
    pcm = NULL;
  }
  fclose(f);
  return pcm;
}

/* Pulls frames to stdout until `tail` idle frames follow the utterance. 0 on success. */
static int pull_all(le_utt* utt, uint8_t* rgb, size_t size, int tail, double deadline) {
  int spoke = 0, idle_after = 0;
  while (!(spoke && idle_after >= tail)) {
    le_utt_frame_info info;
    if (!le_utt_pull_frame(utt, rgb, size, &info)) {
      if (now_s() > deadline) return fail("pull", "timed out");
      sleep_ms(1);
      continue;
    }
    int32_t head[6];
    memcpy(head, &info.index, 8);
    head[2] = info.kind;
    head[3] = info.srcIdx;
    head[4] = info.seq;
    head[5] = 0;
    if (fwrite(head, sizeof head, 1, stdout) != 1 || fwrite(rgb, 1, size, stdout) != size)
      return fail("write", "short write");
    if (info.kind != LE_UTT_IDLE) {
      spoke = 1;
      idle_after = 0;
    } else if (spoke) {
      ++idle_after;
    }
  }
  return 0;
}

static int run(const char* bundle, const char* motion_dir, const char* pcm_path, int piece,
               int tail) {
  int n = 0;
  int16_t* pcm = read_pcm(pcm_path, &n);
  if (!pcm) return fail(pcm_path, "cannot read");
  le_ctx* ctx = le_create(bundle, "b1", 0, NULL);
  if (!ctx) return fail("le_create", le_last_error());
  le_utt_opts opts;
  memset(&opts, 0, sizeof opts);
  opts.motion_dir = motion_dir;
  opts.steady_model = "-";
  opts.silence_timeout = -1.0;
  le_utt* utt = le_utt_create(ctx, &opts);
  int rc = 1;
  size_t size = (size_t)le_width(ctx) * (size_t)le_height(ctx) * 3;
  uint8_t* rgb = malloc(size);
  const double deadline = now_s() + 120.0;
  if (!utt) {
    fail("le_utt_create", le_utt_last_error());
    goto done;
  }
  int ready;
  while ((ready = le_utt_ready(utt)) == 0 && now_s() < deadline) sleep_ms(2);
  if (ready != 1) {
    fail("le_utt_ready", ready < 0 ? le_utt_last_error() : "timed out");
    goto done;
  }
  while (le_utt_frames_available(utt) < 1 && now_s() < deadline) sleep_ms(2);
  if (le_utt_frames_available(utt) < 1) {
    fail("le_utt_frames_available", "no idle frame in time");
    goto done;
  }
  for (int i = 0; i < n; i += piece) {
    int k = n - i < piece ? n - i : piece;
    if (!le_utt_push_audio(utt, pcm + i, k)) {
      fail("le_utt_push_audio", le_utt_last_error());
      goto done;
    }
  }
  le_utt_end_utterance(utt);
  rc = pull_all(utt, rgb, size, tail, deadline);
done:
  le_utt_destroy(utt);
  le_destroy(ctx);
  free(rgb);
  free(pcm);
  fflush(stdout);
  return rc;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "layout") == 0) return layout();
  if (argc == 7 && strcmp(argv[1], "run") == 0)
    return run(argv[2], argv[3], argv[4], atoi(argv[5]), atoi(argv[6]));
  fprintf(stderr,
          "usage: utt_frames layout | utt_frames run BUNDLE MOTION_DIR PCM_FILE PIECE TAIL\n");
  return 2;
}
