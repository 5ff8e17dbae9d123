/* le_core: the motion engine family (le_motion_*): streamed speech in, per-frame face
 * keypoints out, through a spectrogram, a speech-feature network, a latent motion network and
 * a stitching network. Only the lips move; head pose comes from the driver frame.
 *
 * Conventions of this family (see also le/le.h):
 *  1. A le_motion handle is opaque, created by le_motion_create and released by
 *     le_motion_destroy, which accepts NULL.
 *  2. Failures return 0 (status and count functions) or NULL (create). The reason is this
 *     family's own thread-local text, read with le_motion_last_error(); it begins with the
 *     failing function's name and ": ". Every function of the family clears it first, so after
 *     a successful call it is "". The pointer is never NULL and stays valid until the next
 *     le_motion_* call on the same thread.
 *  3. Audio is mono float at 16 kHz; one video frame is 640 samples (25 frames per second).
 *     Keypoints are 63 floats per frame (21 keypoints of x, y, z).
 *  4. A handle is not synchronised: drive it from one thread at a time. Different handles may
 *     run on different threads at once.
 */
#ifndef LE_LE_MOTION_H_
#define LE_LE_MOTION_H_

#include "le/le_api.h"

LE_EXTERN_C_BEGIN

typedef struct le_motion le_motion;

/* This thread's last error text of the family ("" after a successful call). */
LE_API const char* le_motion_last_error(void);

/* Opens the engine on motion directory `motion_dir` with `threads` intra-op threads per
 * network (below 1: the library's thread count) and execution provider `ep` (NULL or "" for
 * the CPU, "coreml[:cpu|gpu|ane]"). Release with le_motion_destroy; NULL on failure. */
LE_API le_motion* le_motion_create(const char* motion_dir, int threads, const char* ep);

/* Releases the engine; NULL does nothing. */
LE_API void le_motion_destroy(le_motion* m);

/* Number of driver frames (nt) of the motion directory; 0 for NULL. */
LE_API int le_motion_nt(const le_motion* m);

/* Starts a new utterance: drops audio and motion, starts the driver walk at `start` (clamped
 * to [0, nt - 1]) in direction `dir` (negative: backwards), looping when `loop` is non-zero,
 * else walking back and forth. A new engine starts as after le_motion_reset(m, 0, 1, 0). NULL
 * does nothing. */
LE_API void le_motion_reset(le_motion* m, int start, int dir, int loop);

/* Eager mode: 0 off (default), > 0 a speculative pass every `eager` frames of audio, < 0 a
 * step chosen from measured timing. NULL does nothing. */
LE_API void le_motion_set_eager(le_motion* m, int eager);

/* Appends n samples (copied). Returns 1, or 0 for NULL arguments, n < 0 or after finish. */
LE_API int le_motion_push(le_motion* m, const float* pcm, int n);

/* Marks the end of the utterance's audio (once); le_motion_total then gives its frame count.
 * NULL does nothing; a failure sets the last error. */
LE_API void le_motion_finish(le_motion* m);

/* Advances the engine and returns the number of frames ready to pull; 0 on failure. */
LE_API int le_motion_avail(le_motion* m);

/* Hands out up to `max` ready frames in order: for frame i, srcIdx[i] (srcIdx may be NULL) is
 * its driver frame, base[63 i ...] that frame's target keypoints and kp[63 i ...] the target
 * plus the lip motion. base and kp hold at least 63 * max floats. Returns the frames written,
 * 0 when none are ready or on failure (last error set). */
LE_API int le_motion_pull(le_motion* m, int* srcIdx, float* base, float* kp, int max);

/* Frames of the utterance after le_motion_finish, else -1 (also for NULL). */
LE_API int le_motion_total(const le_motion* m);

LE_EXTERN_C_END

#endif /* LE_LE_MOTION_H_ */
