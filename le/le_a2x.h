/* le_core: the A2X streaming engine (speech to keypoint offsets).
 *
 * 1. An engine is an opaque handle made by le_a2x_create and freed by le_a2x_destroy, which
 *    accepts NULL. One thread drives a handle at a time; engines on different threads share
 *    only the process-wide speech encoders.
 * 2. Audio is mono float at 16 kHz; one frame is 640 samples (40 ms); a keypoint set is 63
 *    floats (21 keypoints x 3).
 * 3. Failures set the family's thread-local last error, read with le_a2x_last_error(). No entry
 *    point of this family clears it: read it only after a call has reported failure. The text
 *    stays valid until the next failing call of this family on the same thread.
 * 4. Output buffers are written only up to the frame count the caller states.
 * 5. Streaming order: create -> (reset) -> push / avail / pull ... -> finish -> pull until
 *    le_a2x_total() frames have been handed out -> reset for the next utterance. */
#ifndef LE_LE_A2X_H_
#define LE_LE_A2X_H_

#include <stddef.h>

#include "le/le_api.h"

LE_EXTERN_C_BEGIN

typedef struct le_a2x le_a2x;

/* The A2X family's last error text for this thread; never NULL. */
LE_API const char* le_a2x_last_error(void);

/* Engine over the motion directory or bundle `bundle` (needs $W2V_ONNX); threads < 1 or beyond
 * the process thread count mean the process thread count. Free with le_a2x_destroy; NULL on
 * failure. */
LE_API le_a2x* le_a2x_create(const char* bundle, int threads);

/* Frees the engine; NULL is ignored. */
LE_API void le_a2x_destroy(le_a2x* engine);

/* Appends n samples (copied); n < 1 does nothing. Returns 1; 0 only for a NULL engine or pcm. */
LE_API int le_a2x_push(le_a2x* engine, const float* pcm, int n);

/* Marks the end of the audio: every remaining frame (the last one zero-padded) becomes ready. */
LE_API void le_a2x_finish(le_a2x* engine);

/* Starts a new utterance: audio and frames are dropped; the driver walk starts at `start`
 * (start < 0 continues where the last utterance stopped), forward unless dir < 0, looping when
 * loop != 0, else walking back and forth. */
LE_API void le_a2x_reset(le_a2x* engine, int start, int dir, int loop);

/* Advances production by at most one step and returns the frames ready to pull (>= 0; 0 for
 * NULL). A production failure sets the last error and reports what was already produced. */
LE_API int le_a2x_avail(le_a2x* engine);

/* Hands out up to max ready frames, in order: per frame its driver frame (srcIdx[i]), that
 * frame's target keypoints (base, 63 floats) and target plus offsets (kp, 63 floats). Returns
 * the count written (0 when none; 0 and the last error for NULL buffers). */
LE_API int le_a2x_pull(le_a2x* engine, int* srcIdx, float* base, float* kp, int max);

/* As le_a2x_pull, plus the per-frame width value wn[i] (0 when the encoder has none). */
LE_API int le_a2x_pull_wn(le_a2x* engine, int* srcIdx, float* base, float* kp, float* wn, int max);

/* Frames of the utterance: -1 before le_a2x_finish (and for NULL), else ceil(samples / 640). */
LE_API int le_a2x_total(const le_a2x* engine);

/* 1 when the encoder has the width ("wn") output, else 0. */
LE_API int le_a2x_width(const le_a2x* engine);

/* Number of driver frames (rows of xs_target.bin); 0 for NULL. */
LE_API int le_a2x_nt(const le_a2x* engine);

/* Stores a hint; production does not depend on it. */
LE_API void le_a2x_set_eager(le_a2x* engine, int eager);

/* Offline: offsets (not added to target keypoints) of a whole clip into out (63 floats per
 * frame), independent of the streaming state. Returns the frame count ceil(n / 640); 0 for
 * n <= 0; -2 when maxFrames is smaller (nothing written); -1 on failure. */
LE_API int le_a2x_deltas(le_a2x* engine, const float* pcm, int n, float* out, int maxFrames);

/* As le_a2x_deltas, plus one width value per frame into wn; -3 when the encoder has no wn
 * output. */
LE_API int le_a2x_deltas_wn(le_a2x* engine, const float* pcm, int n, float* out, float* wn,
                            int maxFrames);

/* Loads a speech encoder now (path NULL or empty: $W2V_ONNX), so the engine or utterance
 * session that uses it next does not pay for it. The first encoder loaded this way or by an
 * engine is the process's default, the one every engine created from $W2V_ONNX shares; a
 * later path is loaded as its own, for sessions that name it (le_utt_config.speech_encoder).
 * Each path loads once per process. 1 when it is loaded, 0 on failure. */
LE_API int le_a2x_preload_w2v(const char* path);

LE_EXTERN_C_END

#endif /* LE_LE_A2X_H_ */
