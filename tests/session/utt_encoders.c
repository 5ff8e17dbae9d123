/* Utterance sessions that name their A2X speech encoder (le_utt_config.speech_encoder), through
 * the C interface alone, with W2V_ONNX unset in the process's environment:
 *  1. a session on the kit's encoder becomes ready and speaks;
 *  2. two sessions in one process, each with its own encoder: the kit's, and one that fails
 *     as soon as it hears sound. Both speak the same clip at once; the second fails with its
 *     engine's text, the first speaks it whole and reports nothing.
 *
 *   utt_encoders KIT_DIR FAILING_ENCODER
 */
#define _POSIX_C_SOURCE 200809L
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "le/le.h"
#include "le/le_a2x.h"

static int g_failures = 0;

#define CHECK(cond, ...)                                         \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #cond); \
      fprintf(stderr, __VA_ARGS__);                              \
      fprintf(stderr, "\n");                                     \
      ++g_failures;                                              \
    }                                                            \
  } while (0)

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static void sleep_ms(int ms) {
  struct timespec t = {0, (long)ms * 1000000L};
  nanosleep(&t, NULL);
}

/* The samples of a 16-bit mono WAV file (its "data" chunk); NULL when unreadable. */
static int16_t* read_wav(const char* path, int* n) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  unsigned char head[12], chunk[8];
  int16_t* pcm = NULL;
  if (fread(head, 1, 12, f) == 12 && memcmp(head, "RIFF", 4) == 0) {
    while (fread(chunk, 1, 8, f) == 8) {
      const uint32_t size = (uint32_t)chunk[4] | (uint32_t)chunk[5] << 8 |
                            (uint32_t)chunk[6] << 16 | (uint32_t)chunk[7] << 24;
      if (memcmp(chunk, "data", 4) != 0) {
        if (fseek(f, (long)(size + (size & 1)), SEEK_CUR) != 0) break;
        continue;
      }
      pcm = malloc(size);
      if (pcm && fread(pcm, 1, size, f) == size) {
        *n = (int)(size / 2);
      } else {
        free(pcm);
        pcm = NULL;
      }
      break;
    }
  }
  fclose(f);
  return pcm;
}

typedef struct Speaker {
  le_utt* utt;
  uint8_t* rgb;
  size_t size;
  int speech, after; /* speech frames pulled; idle frames pulled after the last of them */
  int failed;        /* le_utt_render_status reported a fatal failure */
} Speaker;

static le_utt* open_session(le_ctx* ctx, const char* a2x, const char* encoder) {
  le_utt_config cfg;
  le_utt_config_init(&cfg);
  cfg.opts.motion_dir = a2x;
  cfg.opts.steady_model = "-";
  cfg.speech_encoder = encoder;
  le_utt* u = le_utt_create_with(ctx, &cfg);
  CHECK(u != NULL, "%s", le_utt_last_error());
  return u;
}

static int wait_ready(le_utt* u) {
  const double end = now_s() + 120;
  while (now_s() < end) {
    const int r = le_utt_ready(u);
    if (r != 0) return r;
    sleep_ms(5);
  }
  return 0;
}

/* Pulls what is ready; true once the speaker is done (spoke and went idle, or failed). */
static int pull(Speaker* s) {
  le_utt_frame_info info;
  while (le_utt_pull_frame(s->utt, s->rgb, s->size, &info) == 1) {
    if (info.kind == LE_UTT_SPEECH) {
      ++s->speech;
      s->after = 0;
    } else if (info.kind == LE_UTT_IDLE && s->speech > 0) {
      ++s->after;
    }
  }
  char text[512];
  if (le_utt_render_status(s->utt, text, sizeof text, NULL) < 0) s->failed = 1;
  return s->failed || (s->speech > 0 && s->after > 0);
}

/* Pushes the clip into every session at once (20 ms pieces), ends the utterance and pulls
 * until each is done or two minutes pass. */
static void speak(Speaker* s, int count, const int16_t* pcm, int n) {
  for (int i = 0; i < n; i += 320)
    for (int k = 0; k < count; ++k) le_utt_push_audio(s[k].utt, pcm + i, n - i < 320 ? n - i : 320);
  for (int k = 0; k < count; ++k) le_utt_end_utterance(s[k].utt);
  const double end = now_s() + 120;
  for (;;) {
    int done = 0;
    for (int k = 0; k < count; ++k) done += pull(&s[k]);
    if (done == count || now_s() > end) break;
    sleep_ms(2);
  }
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: utt_encoders KIT_DIR FAILING_ENCODER\n");
    return 2;
  }
  unsetenv("W2V_ONNX");
  CHECK(getenv("W2V_ONNX") == NULL, "W2V_ONNX still set");
  char bundle[4096], a2x[4096], encoder[4096], wav[4096];
  snprintf(bundle, sizeof bundle, "%s/bundle", argv[1]);
  snprintf(a2x, sizeof a2x, "%s/a2x", argv[1]);
  snprintf(encoder, sizeof encoder, "%s/a2x/w2v.onnx", argv[1]);
  snprintf(wav, sizeof wav, "%s/speech/speech.wav", argv[1]);
  int n = 0;
  int16_t* pcm = read_wav(wav, &n);
  CHECK(pcm != NULL && n > 32000, "cannot read %s", wav);
  if (!pcm) return 1;
  n = 32000; /* 2 s of the clip */

  le_ctx* ctx = le_create(bundle, "b1", 0, NULL);
  CHECK(ctx != NULL, "%s", le_last_error());
  if (!ctx) return 1;
  int w = 0, h = 0;
  const size_t size = (size_t)le_width(ctx) * (size_t)le_height(ctx) * 3;

  /* 1. One session on the kit's encoder, loaded ahead by le_a2x_preload_w2v. */
  CHECK(le_a2x_preload_w2v(encoder) == 1, "%s", le_a2x_last_error());
  Speaker one = {open_session(ctx, a2x, encoder), malloc(size), size, 0, 0, 0};
  CHECK(le_utt_frame_size(one.utt, &w, &h) == 1 && w == le_width(ctx) && h == le_height(ctx),
        "frame size %dx%d", w, h);
  CHECK(wait_ready(one.utt) == 1, "%s", le_utt_last_error());
  speak(&one, 1, pcm, n);
  CHECK(one.speech >= 10 && !one.failed, "speech frames %d, failed %d", one.speech, one.failed);

  /* 2. Two sessions, two encoders, one clip at the same time. */
  Speaker two[2] = {{open_session(ctx, a2x, encoder), malloc(size), size, 0, 0, 0},
                    {open_session(ctx, a2x, argv[2]), malloc(size), size, 0, 0, 0}};
  CHECK(wait_ready(two[0].utt) == 1, "%s", le_utt_last_error());
  CHECK(wait_ready(two[1].utt) == 1, "%s", le_utt_last_error());
  speak(two, 2, pcm, n);
  char text[1024] = "";
  CHECK(two[0].speech >= 10 && !two[0].failed, "kit encoder: speech %d, failed %d", two[0].speech,
        two[0].failed);
  CHECK(le_utt_render_status(two[0].utt, text, sizeof text, NULL) == 0 && text[0] == 0, "%s", text);
  CHECK(two[1].failed, "the failing encoder's session did not fail (speech %d)", two[1].speech);
  CHECK(le_utt_render_status(two[1].utt, text, sizeof text, NULL) == -1 &&
            strstr(text, " engine: le_a2x extend: ") != NULL,
        "%s", text);

  for (int k = 0; k < 2; ++k) {
    le_utt_destroy(two[k].utt);
    free(two[k].rgb);
  }
  le_utt_destroy(one.utt);
  free(one.rgb);
  le_destroy(ctx);
  free(pcm);
  if (g_failures) fprintf(stderr, "utt_encoders: %d failure(s)\n", g_failures);
  return g_failures ? 1 : 0;
}
