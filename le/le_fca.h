/* le_core: the FCA engine (a whole speech clip to per-frame keypoint offsets in one call).
 *
 * 1. An engine is an opaque handle made by le_fca_create and freed by le_fca_destroy, which
 *    accepts NULL. One call at a time per handle; separate handles are independent.
 * 2. Audio is mono float at 16 kHz; one frame is 640 samples (40 ms), so a clip of n samples
 *    has ceil(n / 640) frames. An offset set is 63 floats (21 keypoints x 3), to be added to
 *    the driver frame's target keypoints.
 * 3. Failures set the family's thread-local last error, read with le_fca_last_error(). No entry
 *    point of this family clears it: read it only after a call has reported failure. The text
 *    stays valid until the next failing call of this family on the same thread.
 * 4. Calls are independent: every le_fca_deltas starts from a zero decoder state. */
#ifndef LE_LE_FCA_H_
#define LE_LE_FCA_H_

#include "le/le_api.h"

LE_EXTERN_C_BEGIN

typedef struct le_fca le_fca;

/* The FCA family's last error text for this thread; never NULL. */
LE_API const char* le_fca_last_error(void);

/* Engine over the speech encoder model `encoderPath` (8 s windows, "input_values" ->
 * "audio_emb") and the recurrent decoder `decoderPath` ("cond", "prev", "h" -> "m", "hn").
 * threads < 1 means the library's thread count. Free with le_fca_destroy; NULL on failure. */
LE_API le_fca* le_fca_create(const char* encoderPath, const char* decoderPath, int threads);

/* Frees the engine; NULL is ignored. */
LE_API void le_fca_destroy(le_fca* fca);

/* Offsets of the clip pcm[0 .. n) into out, 63 floats per frame. Returns the frame count
 * F = ceil(n / 640); 0 when n < 1; -1 when F > maxFrames (nothing written) or on failure (out
 * may then be partly written). */
LE_API int le_fca_deltas(le_fca* fca, const float* pcm, int n, float* out, int maxFrames);

LE_EXTERN_C_END

#endif /* LE_LE_FCA_H_ */
