/* A real-time host of le_core, written as a host developer would: one thread, a 25 fps clock,
 * speech arriving in 20 ms pieces as if from a microphone, one frame shown per tick.
 *
 *   le_example_host BUNDLE MOTION_DIR SPEECH.WAV
 *
 * MOTION_DIR with a2x_enc_stream.onnx runs the A2X engine (its speech encoder is named in the
 * session's configuration: W2V_ONNX when set, else MOTION_DIR/w2v.onnx), any other the motion
 * engine. SPEECH.WAV is 16 kHz mono 16-bit PCM.
 *
 * What it shows, in order:
 *  1. The lower-level calls, before any session runs on the context: the prior rows (played
 *     by le_prior_* from the bundle's prior video, or read from its raw P.f16, which le_prior_*
 *     does not play) with their half floats converted, and a face crop rendered for keypoints read
 * from xs_target.bin with the lips parted (le_render_kp_crop).
 *  2. An utterance session, created from a configuration (le_utt_config: the speech encoder,
 *     idle frames while an utterance waits for its first speech frame), driven on the host's
 *     own 25 fps clock through three utterances: one ended with le_utt_end_utterance, one cut
 *     short with le_utt_interrupt, and one pushed after the interrupt (a push after an
 *     interrupt starts a new utterance) that the silence timeout ends. On a tick without a
 *     frame the host keeps showing the last one.
 *  3. Per-tick statistics: frames delivered by kind, empty ticks (and how many fell inside
 *     speech), each utterance's first-frame latency as the host saw it and as the library
 *     measured it, and how far speech frames drifted from the audio schedule (speech frame seq
 *     is shown seq x 40 ms after the utterance's first speech frame, which is when the host
 *     starts playing the utterance's audio).
 * It exits with 1 when a step fails or a session records a render or engine failure. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "le/le.h"
#include "le/le_a2x.h"

#define TICK_MS 40.0 /* the display clock: 25 frames per second */
#define PIECE 320    /* 20 ms of 16 kHz audio: two pushes per tick */
#define MAX_UTTERANCES 3

/* ---- small helpers ---------------------------------------------------------------------- */

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static void sleep_until_ms(double ms) {
  struct timespec t;
  t.tv_sec = (time_t)(ms / 1e3);
  t.tv_nsec = (long)((ms - (double)t.tv_sec * 1e3) * 1e6);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, NULL) == EINTR) {
  }
}

static int file_exists(const char* path) {
  FILE* f = fopen(path, "rb");
  if (f) fclose(f);
  return f != NULL;
}

/* A 16 kHz mono 16-bit PCM WAV file, whole. Returns the sample count, or -1. */
static long read_wav(const char* path, int16_t** out) {
  FILE* f = fopen(path, "rb");
  unsigned char h[12], c[8];
  long n = -1;
  int fmt_ok = 0;
  *out = NULL;
  if (!f) return -1;
  if (fread(h, 1, 12, f) != 12 || memcmp(h, "RIFF", 4) || memcmp(h + 8, "WAVE", 4)) goto done;
  while (fread(c, 1, 8, f) == 8) {
    const uint32_t size = c[4] | c[5] << 8 | c[6] << 16 | (uint32_t)c[7] << 24;
    if (!memcmp(c, "fmt ", 4)) {
      unsigned char fm[16];
      if (size < 16 || fread(fm, 1, 16, f) != 16) goto done;
      fmt_ok = (fm[0] | fm[1] << 8) == 1 && (fm[2] | fm[3] << 8) == 1 &&
               (fm[4] | fm[5] << 8 | fm[6] << 16) == 16000 && (fm[14] | fm[15] << 8) == 16;
      if (fseek(f, (long)size - 16 + (size & 1), SEEK_CUR)) goto done;
    } else if (!memcmp(c, "data", 4) && fmt_ok) {
      n = (long)(size / 2);
      *out = malloc((size_t)n * sizeof(int16_t));
      /* Little-endian samples, as this x86-64 host stores them. */
      if (!*out || fread(*out, 2, (size_t)n, f) != (size_t)n) n = -1;
      goto done;
    } else if (fseek(f, (long)size + (size & 1), SEEK_CUR)) {
      goto done;
    }
  }
done:
  fclose(f);
  if (n < 0) {
    free(*out);
    *out = NULL;
  }
  return n;
}

/* IEEE binary16 -> float (the prior rows are half floats). */
static float half_to_float(uint16_t h) {
  const int sign = h >> 15, exp = (h >> 10) & 31, man = h & 1023;
  float v;
  if (exp == 0)
    v = ldexpf((float)man, -24); /* subnormal */
  else if (exp == 31)
    v = man ? NAN : INFINITY; /* inf, nan */
  else
    v = ldexpf((float)(man | 1024), exp - 25); /* normal */
  return sign ? -v : v;
}

/* ---- 1. the lower-level calls ------------------------------------------------------------ */

static double mean_of_halves(const uint16_t* h, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += half_to_float(h[i]);
  return n ? sum / (double)n : 0.0;
}

/* A bundle's raw prior, P.f16: NT rows of crop x crop x 3 halves (planes R, G, B), read
 * directly: le_prior_* does not play it. */
static int show_raw_prior(le_ctx* ctx, const char* bundle) {
  char path[4096];
  if (le_bundle_resolve_member(bundle, "P.f16", path, sizeof path) != 1) return 0;
  const size_t n = (size_t)le_crop(ctx) * (size_t)le_crop(ctx) * 3;
  uint16_t* row = malloc(n * sizeof(uint16_t));
  FILE* f = fopen(path, "rb");
  const int ok = row && f && fread(row, sizeof(uint16_t), n, f) == n;
  if (ok)
    printf("prior: raw P.f16, row 0 of %zu bytes, mean value %.3f\n", n * 2,
           mean_of_halves(row, n));
  if (f) fclose(f);
  free(row);
  return ok;
}

/* The prior video (a bundle with P_hevc.mov): crop x crop x 3 half floats per row, planes
 * R, G, B. A bundle that carries its prior as a raw P.f16 has no prior video to play. */
static int show_prior(le_ctx* ctx, const char* bundle) {
  le_prior* prior = le_prior_open(bundle, 0, 0);
  if (!prior) {
    printf("prior: no prior video (%s)\n", le_last_error());
    return show_raw_prior(ctx, bundle);
  }
  const size_t bytes = le_prior_row_bytes(prior);
  uint16_t* row = malloc(bytes);
  int ok = row && le_prior_row(prior, 0, row, bytes) == 1;
  if (ok) {
    printf("prior: backend %s, row 0 of %zu bytes, mean value %.3f\n", le_prior_backend(prior),
           bytes, mean_of_halves(row, bytes / 2));
  } else {
    fprintf(stderr, "le_prior_row: %s\n", le_last_error());
  }
  free(row);
  le_prior_close(prior);
  return ok;
}

/* xs_target.bin (in the motion directory) holds NT rows of 21 keypoints x (x, y, z) float32,
 * in crop coordinates ([-1, 1] across the crop, y down): the face's keypoints in each source
 * frame. Rows 6, 17, 19 are the upper lip and 12, 14, 20 the lower lip. Rendering source frame
 * si with xs = row si and xd = row si with the lips moved apart opens the mouth. */
static int show_kp_crop(le_ctx* ctx, const char* motion_dir) {
  static const int upper[3] = {6, 17, 19}, lower[3] = {12, 14, 20};
  char path[4096];
  const int NT = le_nt(ctx), rows = le_host_kp_rows();
  if (le_bundle_resolve_member(motion_dir, "xs_target.bin", path, sizeof path) != 1) {
    fprintf(stderr, "xs_target.bin: %s\n", le_last_error());
    return 0;
  }
  float* xs = malloc((size_t)NT * rows * 3 * sizeof(float));
  FILE* f = fopen(path, "rb");
  const int ok = xs && f && fread(xs, sizeof(float) * rows * 3, (size_t)NT, f) == (size_t)NT;
  if (f) fclose(f);
  if (!ok) {
    fprintf(stderr, "%s: not %d rows of %d floats\n", path, NT, rows * 3);
    free(xs);
    return 0;
  }
  const int si = 0;
  float xd[63];
  memcpy(xd, xs + (size_t)si * 63, sizeof xd);
  for (int k = 0; k < 3; ++k) {
    xd[3 * upper[k] + 1] -= 0.02f;
    xd[3 * lower[k] + 1] += 0.05f;
  }
  const float* crop = le_render_kp_crop(ctx, si, xs + (size_t)si * 63, xd);
  free(xs);
  if (!crop) {
    fprintf(stderr, "le_render_kp_crop: %s\n", le_last_error());
    return 0;
  }
  printf("kp crop: source frame %d rendered with parted lips (%d x %d crop)\n", si, le_crop(ctx),
         le_crop(ctx));
  return 1;
}

/* ---- 2. the real-time session ------------------------------------------------------------ */

typedef struct {
  double first_push_ms;   /* host clock */
  double first_frame_ms;  /* the tick its speech frame seq 0 was shown; < 0 until then */
  double library_latency; /* le_utt_stats.first_frame_latency_ms */
  double max_drift_ms;    /* how late any speech frame was against its audio */
  int speech_frames;
} utterance_stats;

typedef struct {
  long ticks, delivered, empty, empty_in_speech, by_kind[3];
  int utterances;
  utterance_stats u[MAX_UTTERANCES];
} host_stats;

typedef struct {
  le_utt* utt;
  uint8_t* frame; /* what the screen shows: the last frame pulled */
  size_t frame_bytes;
  double t0;
  long tick;
  int in_speech; /* the last frame shown was speech or ramp */
  host_stats st;
} host;

/* One tick of the 25 fps clock: wait for it, then show at most one frame; without one, the
 * screen keeps the last frame. */
static void tick(host* h) {
  sleep_until_ms(h->t0 + (double)h->tick * TICK_MS);
  const double t = now_ms();
  le_utt_frame_info info;
  ++h->tick;
  ++h->st.ticks;
  if (le_utt_pull_frame(h->utt, h->frame, h->frame_bytes, &info) != 1) {
    ++h->st.empty;
    h->st.empty_in_speech += h->in_speech;
    return;
  }
  ++h->st.delivered;
  ++h->st.by_kind[info.kind];
  h->in_speech = info.kind != LE_UTT_IDLE;
  if (info.kind != LE_UTT_SPEECH || h->st.utterances == 0) return;
  utterance_stats* u = &h->st.u[h->st.utterances - 1];
  if (info.seq == 0) {
    /* The utterance's audio starts playing now: audio sample 640 k goes with speech frame k. */
    u->first_frame_ms = t;
    le_utt_stats s;
    le_utt_get_stats(h->utt, &s);
    u->library_latency = s.first_frame_latency_ms;
  }
  if (u->first_frame_ms >= 0) {
    const double drift = t - (u->first_frame_ms + info.seq * TICK_MS);
    if (drift > u->max_drift_ms) u->max_drift_ms = drift;
  }
  ++u->speech_frames;
}

/* Pushes pcm[0, n) in 20 ms pieces, as the microphone delivers it, ticking the clock; stops
 * early (returning the samples pushed) when `stop_after_speech` speech frames were shown. */
static long speak(host* h, const int16_t* pcm, long n, int stop_after_speech) {
  utterance_stats* u = &h->st.u[h->st.utterances++];
  memset(u, 0, sizeof *u);
  u->first_frame_ms = -1;
  u->first_push_ms = now_ms();
  long i = 0;
  while (i < n) {
    for (int k = 0; k < 2 && i < n; ++k, i += PIECE)
      le_utt_push_audio(h->utt, pcm + i, (int)(n - i < PIECE ? n - i : PIECE));
    tick(h);
    if (stop_after_speech > 0 && u->speech_frames >= stop_after_speech) break;
  }
  return i;
}

/* Ticks until the session is idle again and has shown `idle` idle frames since (at most
 * `limit_ms`). */
static void until_idle(host* h, int idle, double limit_ms) {
  const double end = now_ms() + limit_ms;
  int seen = 0;
  while (seen < idle && now_ms() < end) {
    const long before = h->st.by_kind[LE_UTT_IDLE];
    tick(h);
    le_utt_stats s;
    le_utt_get_stats(h->utt, &s);
    if (s.state == 0 && h->st.by_kind[LE_UTT_IDLE] > before) ++seen;
  }
}

static int run_session(le_ctx* ctx, const char* motion_dir, const char* encoder, const int16_t* pcm,
                       long n, const char* engine) {
  le_utt_config cfg;
  le_utt_config_init(&cfg); /* defaults first: later library versions add fields at the end */
  cfg.opts.motion_dir = motion_dir;
  cfg.opts.silence_timeout = 0; /* 0.6 s without a push ends an utterance */
  cfg.speech_encoder = encoder; /* the A2X engine's, for this session (NULL: W2V_ONNX) */
  cfg.idle_while_listening = 1; /* no still picture while an utterance waits for speech */
  le_utt* utt = le_utt_create_with(ctx, &cfg);
  if (!utt) {
    fprintf(stderr, "le_utt_create_with: %s\n", le_utt_last_error());
    return 0;
  }
  /* Idle frames flow while the engine loads; audio pushed before le_utt_ready is 1 is dropped. */
  int ready;
  while ((ready = le_utt_ready(utt)) == 0) sleep_until_ms(now_ms() + 5);
  if (ready < 0) {
    fprintf(stderr, "le_utt_ready: %s\n", le_utt_last_error());
    le_utt_destroy(utt);
    return 0;
  }

  host h;
  memset(&h, 0, sizeof h);
  h.utt = utt;
  h.frame_bytes = (size_t)le_width(ctx) * (size_t)le_height(ctx) * 3;
  h.frame = malloc(h.frame_bytes);
  h.t0 = now_ms();

  for (int i = 0; i < 10; ++i) tick(&h); /* 0.4 s of idle frames */
  const long sec = 16000;
  const long n1 = n < 2 * sec ? n : 2 * sec, n2 = n < 8 * sec / 5 ? n : 8 * sec / 5;
  const long n3 = n < 4 * sec / 5 ? n : 4 * sec / 5;

  /* Utterance 1: spoken whole, then ended by the host. */
  speak(&h, pcm, n1, 0);
  le_utt_end_utterance(utt);
  until_idle(&h, 5, 30000);

  /* Utterance 2: cut short after 12 speech frames were shown. */
  speak(&h, pcm, n2, 12);
  le_utt_interrupt(utt);

  /* Utterance 3: pushed right after the interrupt (a new utterance); no end call, so the
   * silence timeout ends it. */
  speak(&h, pcm, n3, 0);
  until_idle(&h, 5, 30000);

  char failure[512] = "";
  uint64_t failures = 0;
  const int status = le_utt_render_status(utt, failure, (int)sizeof failure, &failures);
  le_utt_stats s;
  le_utt_get_stats(utt, &s);
  le_utt_destroy(utt);
  free(h.frame);

  const host_stats* st = &h.st;
  printf(
      "engine=%s ticks=%ld delivered=%ld (idle %ld, speech %ld, ramp %ld) empty_ticks=%ld "
      "(in speech %ld) render_ms=%.1f\n",
      engine, st->ticks, st->delivered, st->by_kind[0], st->by_kind[1], st->by_kind[2], st->empty,
      st->empty_in_speech, s.render_ms);
  int ok = status == 0 && st->by_kind[LE_UTT_RAMP] > 0;
  for (int i = 0; i < st->utterances; ++i) {
    const utterance_stats* u = &st->u[i];
    if (u->first_frame_ms < 0) {
      /* The interrupted utterance may be cut before its first frame on a slow machine. */
      printf("engine=%s utterance=%d no speech frame\n", engine, i + 1);
      if (i != 1) ok = 0;
      continue;
    }
    printf(
        "engine=%s utterance=%d speech_frames=%d first_frame_latency_ms=%.0f (library %.0f) "
        "max_audio_drift_ms=%.0f\n",
        engine, i + 1, u->speech_frames, u->first_frame_ms - u->first_push_ms, u->library_latency,
        u->max_drift_ms);
  }
  if (status != 0 || failures > 0)
    fprintf(stderr, "render status %d, %llu failures: %s\n", status, (unsigned long long)failures,
            failure);
  return ok;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s BUNDLE MOTION_DIR SPEECH.WAV\n", argv[0]);
    return 2;
  }
  const char *bundle = argv[1], *motion_dir = argv[2];
  le_set_log_level(LE_LOG_WARN); /* keep the load-time lines out of the statistics */

  int16_t* pcm = NULL;
  const long n = read_wav(argv[3], &pcm);
  if (n <= 0) {
    fprintf(stderr, "%s: not a 16 kHz mono 16-bit PCM WAV file\n", argv[3]);
    return 1;
  }

  /* The A2X engine's speech encoder: W2V_ONNX when set, else the motion directory's w2v.onnx,
   * handed to the session in its configuration. Preloading it keeps its load (once per process
   * and path) out of the session's warm-up. */
  char a2x_model[4096], w2v[4096];
  const int a2x =
      le_bundle_resolve_member(motion_dir, "a2x_enc_stream.onnx", a2x_model, sizeof a2x_model) == 1;
  const char* encoder = NULL;
  if (a2x) {
    const char* env = getenv("W2V_ONNX");
    snprintf(w2v, sizeof w2v, "%s/w2v.onnx", motion_dir);
    encoder = env && *env ? env : w2v;
    if (!file_exists(encoder)) {
      fprintf(stderr, "%s: no speech encoder for the A2X engine\n", encoder);
      free(pcm);
      return 1;
    }
    if (!le_a2x_preload_w2v(encoder)) {
      fprintf(stderr, "le_a2x_preload_w2v: %s\n", le_a2x_last_error());
      free(pcm);
      return 1;
    }
  }

  /* The renderer's fast path (the director's warp as one node) is off unless the host asks
   * for it before the context is created; ask, unless the environment already says. */
  setenv("LE_WARP_NODE", "1", 0);

  /* ep: NULL or "" is ONNX Runtime's CPU provider (the one this Linux build has); "coreml" or
   * "coreml:<units>" asks for CoreML where the runtime has it and falls back to the CPU;
   * any other text is refused. threads 0: the library's thread count. */
  le_ctx* ctx = le_create(bundle, "b1", 0, NULL);
  if (!ctx) {
    fprintf(stderr, "le_create: %s\n", le_last_error());
    free(pcm);
    return 1;
  }
  int ok = show_prior(ctx, bundle) && show_kp_crop(ctx, motion_dir);
  ok = ok && run_session(ctx, motion_dir, encoder, pcm, n, a2x ? "a2x" : "motion");
  le_destroy(ctx);
  free(pcm);
  return ok ? 0 : 1;
}
