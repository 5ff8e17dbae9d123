/* le_core: render a speaking avatar on the CPU in real time.
 *
 * Conventions of every family in this interface:
 *  1. Handles are opaque and owned by the library. Each is released by its family's destroy
 *     or close function, which accepts NULL and then does nothing.
 *  2. Failures are reported by return value: NULL for pointers, 0 for status functions
 *     (1 is success) unless a function says otherwise. The reason is a thread-local text
 *     read with the family's *_last_error function; it begins with the failing function's
 *     name and ": ". Every failing call sets it (never ""). The returned pointer is never NULL
 *     and stays valid for the life of the calling thread: it always reads that thread's current
 *     text, so a pointer taken before a call reads that call's text after it (texts longer than
 *     16 KiB are cut). Errors of one thread are never seen by another.
 *     In the core family (le_*), every entry point that can fail clears the text first, so
 *     after a success le_last_error() returns "".
 *  3. Strings and buffers returned by the library are owned by it; the host never frees them.
 *  4. Output buffers come as (pointer, capacity). A capacity that is too small is a failure,
 *     never a truncation.
 *  5. No handle is internally synchronised unless its function says so: call one handle's
 *     functions from one thread at a time. Different handles may be used from different
 *     threads at once.
 */
#ifndef LE_LE_H_
#define LE_LE_H_

#include <stddef.h>
#include <stdint.h>

#include "le/le_api.h"
#include "le/le_tessera.h" /* the teeth borrow's bundle members (le_tessera_*) */

/* The version of this header; le_version() reports the same numbers for the library built
 * with it. */
#define LE_VERSION_MAJOR 0
#define LE_VERSION_MINOR 1
#define LE_VERSION_PATCH 0

LE_EXTERN_C_BEGIN

/* The library's version, "major.minor.patch" (LE_VERSION_MAJOR, _MINOR, _PATCH of the header it
 * was built with). Static storage. */
LE_API const char* le_version(void);

/* The core family's last error text for this thread ("" when the last call succeeded). */
LE_API const char* le_last_error(void);

/* Keypoint rows per frame (21 rows of x, y, z: 63 floats). */
LE_API int le_host_kp_rows(void);

/* ---- Logging ------------------------------------------------------------------------- */

/* Levels of the library's log lines: load-time decisions and end-of-life statistics are
 * LE_LOG_INFO; fallbacks and refusals the library works around are LE_LOG_WARN. */
#define LE_LOG_INFO 1
#define LE_LOG_WARN 2
#define LE_LOG_OFF 3

/* Receives one log line (no trailing newline; valid only during the call). It may be called
 * from any of the library's threads, one line at a time per thread; it must not call back
 * into le_set_log_callback. */
typedef void (*le_log_fn)(int level, const char* line, void* user);

/* Routes every log line to fn (with user); NULL restores the default, standard error with a
 * newline after each line. Process-wide; safe to call from any thread. */
LE_API void le_set_log_callback(le_log_fn fn, void* user);

/* Drops lines below `level` (default LE_LOG_INFO: everything; LE_LOG_OFF: nothing). */
LE_API void le_set_log_level(int level);

/* on = 1: FFmpeg's own log lines (a corrupt driver video or bank track, say) go through the
 * library's log as "[ffmpeg] <line>" (warnings and errors as LE_LOG_WARN, the rest as
 * LE_LOG_INFO; FFmpeg's own level, AV_LOG_INFO by default, still drops its verbose lines),
 * reaching the host's callback. on = 0 (the default) gives FFmpeg's default logging back:
 * standard error. Process-wide; safe to call from any thread. */
LE_API void le_set_ffmpeg_log(int on);

/* Writes into out (capacity cap) the path of member `member` (its short name) in bundle
 * `bundle` (a directory or an IMX container, unpacked on first use), falling back to the
 * member's canonical name as the engine does. Returns 1 when that path can be opened, 0 when
 * it cannot (the path is still written), -1 on bad arguments, a short buffer (out[0] set to
 * 0) or an unpack failure, each with the last error set. A success does not clear the last
 * error. */
LE_API int le_bundle_resolve_member(const char* bundle, const char* member, char* out, size_t cap);

/* Writes into out (capacity cap) the bundle directory le_create would use for `bundle`,
 * unpacking an IMX container on first use. Returns 1, or -1 on failure (out[0] set to 0 when
 * out is usable; last error set). Whether the directory exists is not tested. */
LE_API int le_bundle_resolve_handle(const char* bundle, char* out, size_t cap);

/* ---- Core context: one bundle loaded for rendering ----------------------------------- */

typedef struct le_ctx le_ctx;

/* Opens the bundle `bundle_dir` (directory or IMX container) with the renderer model
 * "model_" + model_key + ".onnx". threads < 1 uses the library's thread count. ep selects
 * ONNX Runtime's execution provider: NULL or "" is the CPU provider (the only one of a Linux
 * build); "coreml" or "coreml:<units>" asks for CoreML and falls back to the CPU where the
 * runtime has none; any other text is refused. Returns a context to release with le_destroy,
 * or NULL (see le_last_error). */
LE_API le_ctx* le_create(const char* bundle_dir, const char* model_key, int threads,
                         const char* ep);

/* Releases the host's handle: the context stops its decode thread and goes now, or, while
 * utterance sessions built on it still run, when the last of them is destroyed. Do not use
 * ctx after this call. NULL is ignored. */
LE_API void le_destroy(le_ctx* ctx);

/* Manifest NT (source frames), canvas W and H, crop side, idle-loop frames; 0 for NULL. */
LE_API int le_nt(const le_ctx* ctx);
LE_API int le_width(const le_ctx* ctx);
LE_API int le_height(const le_ctx* ctx);
LE_API int le_crop(const le_ctx* ctx);
LE_API int le_drive_frames(const le_ctx* ctx);

/* Sharing a context with utterance sessions: the render, paste and frame functions below may
 * be called while utterance sessions run on the same context (still from one host thread at
 * a time). The context's renderer serves one render at a time: a host render waits for a
 * session's render in progress (at most one frame's render time) and the other way round.
 * Each session composites with a compositor of its own, so the host's pastes never touch a
 * session's frames. Crops and frames these functions hand out are the context's own copies,
 * which a session never writes. */

/* Renders the face crop of source frame si for source keypoints xs and driven keypoints xd
 * (63 floats each: 21 keypoints x (x, y, z)). Returns 3 x crop x crop floats (planes R, G, B
 * in [0, 1]) owned by the context, valid until its next render; NULL on failure.
 * The source keypoints of every source frame are in the motion directory's xs_target.bin: NT
 * rows of 63 float32 (little-endian), in crop coordinates (-1 .. 1 across the crop, y down).
 * Rows 6, 17, 19 are the upper lip and 12, 14, 20 the lower lip; xd = xs with the lips moved
 * apart opens the mouth (examples/host.c). */
LE_API const float* le_render_kp_crop(le_ctx* ctx, int si, const float* xs, const float* xd);

/* Renders idle-loop frame i (its own source frame and keypoints). As le_render_kp_crop. */
LE_API const float* le_render_drive_crop(le_ctx* ctx, int i);

/* Copies driver frame si into out (W x H x 3 bytes RGB, cap >= W*H*3) and pastes `crop`
 * into it. Returns 1, or 0 on failure. */
LE_API int le_paste_crop(le_ctx* ctx, int si, const float* crop, uint8_t* out, size_t cap);

/* Pastes the most recent rendered crop into driver frame si, in the context's own RGB
 * buffer (W x H x 3, valid until the next call on ctx). NULL on failure or before any render. */
LE_API const uint8_t* le_paste_last(le_ctx* ctx, int si);

/* Render and paste in one call, writing W x H x 4 bytes RGBA (alpha 255) into out
 * (cap >= W*H*4). Return 1, or 0 on failure. */
LE_API int le_render_kp_rgba(le_ctx* ctx, int si, const float* xs, const float* xd, uint8_t* out,
                             size_t cap);
LE_API int le_render_drive_rgba(le_ctx* ctx, int i, uint8_t* out, size_t cap);

/* Driver frame si (W x H x 3 RGB) in place in the context's decode window; valid until
 * about ten further frame reads. While an utterance session runs on ctx it is a copy in a
 * context buffer instead, valid until the next le_target_frame call on ctx. NULL on
 * failure. */
LE_API const uint8_t* le_target_frame(le_ctx* ctx, int si);

/* ---- Prior video player ---------------------------------------------------------------- */

typedef struct le_prior le_prior;

/* Plays the bundle's warp-prior video: the prior rows decoded from the bundle's prior video
 * (not its raw P.f16 member). lookahead < 1 means 2; history < 0 means 0. Returns a handle to
 * release with le_prior_close, or NULL (see le_last_error). */
LE_API le_prior* le_prior_open(const char* bundle_dir, int lookahead, int history);

/* Copies prior row i (crop x crop x 3 IEEE binary16 halves, planes R, G, B) into out (cap
 * bytes, at least le_prior_row_bytes). Returns 1, or 0 on failure. To floats: sign bit 15,
 * exponent bits 10-14 (bias 15), mantissa bits 0-9; examples/host.c has a converter. */
LE_API int le_prior_row(le_prior* prior, int i, uint16_t* out, size_t cap);

/* Bytes of one prior row; 0 for NULL. */
LE_API size_t le_prior_row_bytes(const le_prior* prior);

/* The prior cursor's source name (static to the handle); "" for NULL. */
LE_API const char* le_prior_backend(const le_prior* prior);

/* Stops the prior's decode thread and releases it. NULL is ignored. */
LE_API void le_prior_close(le_prior* prior);

/* ---- Utterance session: real-time speech in, finished frames out ---------------------- */
/* The session runs its own threads. Every function below may be called from any host
 * thread, concurrently with the others (they take the session's lock briefly), except
 * le_utt_destroy, which must be the last call. The session keeps its context alive: the two
 * may be destroyed in either order. The host may keep using the context's own render, paste
 * and frame functions meanwhile (see "Sharing a context with utterance sessions" above).
 *
 * A real-time host (examples/host.c; README "Writing a real-time host"):
 *  - pulls at most one frame per tick of its own display clock (25 fps: 40 ms). The session
 *    does not pace itself: idle frames come as fast as they are pulled. On a tick without a
 *    frame (pull returns 0) it keeps showing the last frame.
 *  - pushes speech as it arrives (any piece size; 20 ms is usual). From an utterance's first
 *    push to its first speech frame takes about 80 ms with the motion engine and about 950 ms
 *    with the A2X engine (its look-ahead), by design. Meanwhile no frame comes (the host
 *    keeps showing its last one) unless the session was created with idle_while_listening.
 *  - starts the utterance's audio when its first speech frame (info.seq == 0) is shown: speech
 *    frame seq goes with the audio from seq x 40 ms.
 *  - ends an utterance with le_utt_end_utterance, or lets the silence timeout do it; after
 *    le_utt_interrupt the next push starts a new utterance.
 *  - polls le_utt_render_status now and then: render failures, and engine failures that ended
 *    an utterance, are reported there.
 * The A2X engine's speech encoder is le_utt_config.speech_encoder, else the model named by
 * W2V_ONNX; each model loads once per process (le_a2x_preload_w2v loads one ahead of the first
 * session that uses it). */

typedef struct le_utt le_utt;

typedef struct le_utt_opts {
  const char* motion_dir;     /* audio-to-motion model directory (required) */
  int32_t threads;            /* engine threads; < 1: the context's */
  const char* motion_ep;      /* motion engine provider; NULL: CPU */
  const char* steady_model;   /* chunk renderer model key; NULL/"": "b24_fp32"; "-": none */
  int32_t batch;              /* >= 1 fixed engine batch; -2 hybrid; else engine default */
  double silence_timeout;     /* seconds; 0: 0.6; negative or NaN: never */
  int32_t ramp_frames;        /* ramp after an utterance ends; < 1: 6 */
  int32_t interrupt_ramp_frames; /* ramp after an interrupt; < 1: 4 */
} le_utt_opts;

/* Everything a session is created with; grows at its end in later versions. Fill it with
 * le_utt_config_init, then set what differs. */
typedef struct le_utt_config {
  size_t struct_size;            /* sizeof(le_utt_config), set by le_utt_config_init */
  le_utt_opts opts;              /* as for le_utt_create */
  const char* speech_encoder;    /* A2X speech encoder model; NULL: W2V_ONNX as today */
  int32_t pipelined_paste;       /* -1: as today (environment); 0: inline; 1: pipelined */
  int32_t teeth;                 /* 1: attach the teeth stage from the context's bundle members */
  int32_t idle_while_listening;  /* 1: the picture keeps moving until the first speech frame */
} le_utt_config;

enum { LE_UTT_IDLE = 0, LE_UTT_SPEECH = 1, LE_UTT_RAMP = 2 }; /* frame kinds */

typedef struct le_utt_frame_info {
  uint64_t index; /* 0-based count of frames produced by the session */
  int32_t kind;   /* LE_UTT_IDLE, LE_UTT_SPEECH or LE_UTT_RAMP */
  int32_t srcIdx; /* driver frame shown */
  int32_t seq;    /* speech frame number within its utterance; -1 for idle and ramp */
} le_utt_frame_info;

typedef struct le_utt_stats {
  uint64_t frames_pulled;
  uint64_t speech_frames_pulled;
  uint64_t utterances;           /* utterances whose first speech frame was composed */
  double first_frame_latency_ms; /* latest utterance: first push to first speech frame */
  double render_ms;              /* moving average of per-frame render time */
  int32_t state;                 /* 0 idle, 1 listening, 2 speaking, 3 ramping */
} le_utt_stats;

/* The utterance family's last error text for this thread; never NULL. Only le_utt_create
 * clears it. */
LE_API const char* le_utt_last_error(void);

/* Starts a session on ctx (sharing its ownership). motion_dir with a2x_enc_stream.onnx runs
 * the A2X engine, any other the motion engine. Returns a handle for le_utt_destroy, or NULL. */
LE_API le_utt* le_utt_create(le_ctx* ctx, const le_utt_opts* opts);

/* le_utt_create with motion_dir and every other option zero. */
LE_API le_utt* le_utt_open(le_ctx* ctx, const char* motion_dir);

/* Sets *cfg to the defaults: struct_size = sizeof(le_utt_config), opts all zero,
 * speech_encoder NULL, pipelined_paste -1, teeth 0, idle_while_listening 0. NULL is ignored. */
LE_API void le_utt_config_init(le_utt_config* cfg);

/* le_utt_create with the options of cfg; a cfg from le_utt_config_init with only opts set
 * behaves exactly as le_utt_create(ctx, &cfg->opts). Nothing is read from the environment for
 * what cfg decides:
 *  - speech_encoder: the A2X engine's speech encoder for this session alone (its short-window
 *    pair is looked for beside it, as for W2V_ONNX); two sessions may use two encoders. Each
 *    path loads once per process. The motion engine ignores it.
 *  - pipelined_paste: 0 pastes on the main loop, 1 on the paste thread (the teeth stage runs
 *    the same way); -1 keeps the default (pipelined for the A2X engine) and
 *    LE_UTT_PIPELINE_PASTE. Other values are refused.
 *  - teeth = 1: reads the tessera members of the context's bundle, decodes the bank track and
 *    attaches the teeth stage (le_utt_tessera_attach) before returning; a bundle without them,
 *    or members that do not load, fail the creation with the members' own text.
 *  - idle_while_listening = 1: while an utterance waits for its first speech frame, idle frames
 *    keep coming at the host's pace, walking back and forth around the driver frame the speech
 *    will start from (consecutive frames are at most one driver frame apart, and the first
 *    speech frame is at most one frame behind an idle one).
 * A struct_size other than this build's sizeof(le_utt_config) is refused. Returns a handle for
 * le_utt_destroy, or NULL (see le_utt_last_error, which this function clears first). */
LE_API le_utt* le_utt_create_with(le_ctx* ctx, const le_utt_config* cfg);

/* The session's frame size: canvas width and height (frames are W x H x 3 bytes). 1, or 0
 * with *w and *h set to 0 (when given) for NULL utt. */
LE_API int le_utt_frame_size(le_utt* utt, int* w, int* h);

/* Stops and joins the session's threads and releases it. NULL is ignored. */
LE_API void le_utt_destroy(le_utt* utt);

/* 1 once the audio-to-motion engine is loaded, 0 while warming up, -1 if its load failed
 * (the reason is then in le_utt_last_error: for instance a W2V_ONNX model whose inputs and
 * outputs are not a speech encoder's) or for NULL. Audio pushed before 1 is dropped; idle
 * frames flow from the start. */
LE_API int le_utt_ready(le_utt* utt);

/* Appends n 16-bit samples of 16 kHz mono speech. Returns 1, or 0 on bad arguments. */
LE_API int le_utt_push_audio(le_utt* utt, const int16_t* pcm, int n);

/* Marks the end of the current utterance. */
LE_API void le_utt_end_utterance(le_utt* utt);

/* Cuts speech short: drops pending audio and undelivered frames, and eases back to idle from
 * the last frame the host pulled. */
LE_API void le_utt_interrupt(le_utt* utt);

/* Frames ready to pull (0 to 8); 0 for NULL. */
LE_API int le_utt_frames_available(le_utt* utt);

/* Copies the oldest ready frame (W x H x 3 bytes RGB) into dst (size bytes) and fills info
 * when given. Returns 1; 0 when no frame is ready (no error) or on failure (a short buffer
 * keeps the frame for the next call). */
LE_API int le_utt_pull_frame(le_utt* utt, uint8_t* dst, size_t size, le_utt_frame_info* info);

/* As le_utt_pull_frame, but waits up to timeout_ms (0: not at all; negative: as 0) for a frame
 * to be ready, for hosts that pull on a thread of their own. Returns 1 with the frame, 0 when
 * none came in time (no error) or on failure. */
LE_API int le_utt_pull_frame_wait(le_utt* utt, uint8_t* dst, size_t size, le_utt_frame_info* info,
                                  int timeout_ms);

/* Copies the session's statistics. */
LE_API void le_utt_get_stats(le_utt* utt, le_utt_stats* out);

/* Render failures so far into *failures (when given) and the latest failure text into buf
 * (len bytes, always terminated). Returns -1 once a fatal failure was recorded, else 0; 0 for
 * NULL. The stream goes on through failures: a speech frame that fails to render twice, or a
 * ramp frame that fails once, is delivered as its plain driver frame (kind LE_UTT_IDLE), so
 * the driver frames never skip; a driver frame that cannot be read is not delivered (the
 * session retries it). An audio-to-motion engine that fails during an utterance is fatal too
 * ("ep=... engine: <the engine's text>"): that utterance ends at once (the frames already in
 * the queue, a ramp and idle frames; frames the engine had made but not yet rendered are
 * dropped), and the rest of its audio is dropped up to its end (le_utt_end_utterance or the
 * silence timeout). Later utterances run normally. */
LE_API int le_utt_render_status(le_utt* utt, char* buf, int len, uint64_t* failures);

/* ---- Teeth stage of the utterance session --------------------------------------------- */
/* Arms the session's teeth stage with the bundle's tessera members (see le/le_tessera.h):
 * n_donors (1..1024) decoded donor bands in donor-slot order, 2 x n_donors centroids, the
 * canonical centroid (2), n_donors apertures, the twelve geometry stamp integers, the head weights file
 * (head_pt_len bytes), the head configuration text and the bundle's manifest text. Attach
 * before the first speech; a later attach replaces the stage (counts and failure cleared).
 * Everything given is copied before the function returns: the caller may free the bank and
 * close the members handle right after (le_utt_config.teeth does all of it at creation).
 * Returns 0 when armed; 1 on failure with the message in err (err_len bytes, cut to
 * err_len - 1 and terminated; this function does not set le_utt_last_error), the session then
 * unchanged. Crop-bearing frames leave the stage one frame late, in order. */
LE_API int le_utt_tessera_attach(le_utt* utt, const uint8_t* bands, int n_donors,
                                 const double* cent, const double* c_canon,
                                 const double* aperture, const int32_t* stamp,
                                 const uint8_t* head_pt, int head_pt_len, const char* head_json,
                                 const char* manifest_json, char* err, int err_len);

/* 0 for NULL or without a stage, 1 while the stage works, -1 once it has failed (the session
 * then delivers no further frame until the next attach). Writes the borrowed and skipped
 * counts (when given) and into text (text_len bytes, terminated) the last skip reason or the
 * failure, also without a stage. */
LE_API int le_utt_tessera_stats(le_utt* utt, uint64_t* n_borrowed, uint64_t* n_skipped,
                                char* text, int text_len);

/* 1 with the pass's blend weight of the synthesised slot (mean of per-frame means, largest
 * per-frame maximum, frames counted) once a frame was counted; else 0, nothing written. */
LE_API int le_utt_tessera_synth_w(le_utt* utt, double* mean, double* max, uint64_t* n_frames);

/* Copies the corpus lip geometry identified at attach ("v1", "v2", "v3"; "" without a stage)
 * into buf (buf_len bytes, terminated). 1 with a stage attached, else 0; 0 without writing for
 * NULL arguments or buf_len <= 0. */
LE_API int le_utt_tessera_geometry(le_utt* utt, char* buf, int buf_len);

/* ---- Stream session: a whole speech clip to video in one call ------------------------- */
/* The session owns its own context (renderer model "render" of the bundle) and FCA engine
 * (the bundle's "fca_stream.onnx" over the given speech encoder). One caller at a time. */

typedef struct le_stream le_stream;

/* Receives delivered frame `frame` (0-based among the frames delivered by this run): W x H x 3
 * bytes of RGB, valid only during the call. Runs on the thread that called le_stream_run. */
typedef void (*le_stream_frame_fn)(void* user, int frame, const uint8_t* rgb, int width,
                                   int height);

/* The stream family's last error text for this thread; never NULL. No function of the family
 * clears it: read it only after a call has reported failure. */
LE_API const char* le_stream_last_error(void);

/* Opens the bundle (directory or IMX container) and the FCA engine with speech encoder
 * `encoderPath`. threads < 1 means the library's thread count. Frame f of a clip shows driver
 * frame f mod NT with the bundle's target keypoints plus gain x the clip's offsets; the first
 * skipFrames (>= 0) frames are not rendered. Returns a handle for le_stream_destroy, or NULL
 * (the text names the failing step). */
LE_API le_stream* le_stream_create(const char* bundle, const char* encoderPath, int threads,
                                   int skipFrames, float gain);

/* Renders the clip pcm[0 .. n) (16 kHz mono float) and hands every frame to cb (may be NULL),
 * in order. Returns the number of frames delivered, 0 when there is nothing to render (n = 0,
 * or no frame beyond skipFrames), -1 on failure: a failed render or paste stops the clip
 * after the frames before it were delivered. */
LE_API int le_stream_run(le_stream* s, const float* pcm, int n, le_stream_frame_fn cb, void* user);

/* Canvas width and height of the session's frames; 0 for NULL. */
LE_API int le_stream_width(const le_stream* s);
LE_API int le_stream_height(const le_stream* s);

/* Releases the FCA engine, then the context. NULL is ignored. */
LE_API void le_stream_destroy(le_stream* s);

LE_EXTERN_C_END

#endif /* LE_LE_H_ */
