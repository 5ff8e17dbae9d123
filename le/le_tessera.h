/* le_core: the teeth borrow's bundle members ("tessera" members).
 *
 * A bundle arms the teeth borrow only when it carries all four members: the bank track, the
 * bank sidecar, the head weights and the head configuration. The carriage functions say which
 * it carries; the members functions read and cross-check them for the teeth stage.
 *
 * Conventions of this family (they differ from the rest of le/le.h in one point):
 *  1. Handles are opaque, owned by the caller until closed; every function accepts NULL.
 *  2. There is no last-error text. Functions that can fail take a caller buffer `err` of
 *     `err_len` bytes and fill it with the message, cut to err_len - 1 bytes and always
 *     terminated; nothing is written when err is NULL or err_len <= 0.
 *  3. Returned pointers are owned by the handle and stay valid until it is closed, except the
 *     one of le_tessera_carriage_path (valid until its next call on the same handle).
 */
#ifndef LE_LE_TESSERA_H_
#define LE_LE_TESSERA_H_

#include <stddef.h>
#include <stdint.h>

#include "le/le_api.h"

LE_EXTERN_C_BEGIN

typedef struct le_tessera_carriage le_tessera_carriage;
typedef struct le_tessera_members le_tessera_members;

/* The member slots: 4, with keys "bank_track", "bank_sidecar", "head_weights", "head_config"
 * (NULL for i outside 0..3). */
LE_API int le_tessera_slot_count(void);
LE_API const char* le_tessera_slot_key(int i);

/* What bundle `bundle` (directory or IMX container) carries. NULL only for a NULL argument or
 * when memory runs out; a bundle that cannot be read gives a carriage with empty paths and all
 * four slots missing. Release with le_tessera_carriage_close. */
LE_API le_tessera_carriage* le_tessera_carriage_open(const char* bundle);
LE_API void le_tessera_carriage_close(le_tessera_carriage* h);

/* 1 when all four members open (complete) / the manifest has a "tessera" block (declared);
 * 0 otherwise or for NULL. */
LE_API int le_tessera_carriage_complete(const le_tessera_carriage* h);
LE_API int le_tessera_carriage_declared(const le_tessera_carriage* h);

/* The resolved path of slot `slot_key`; "" for NULL arguments or an unknown key. */
LE_API const char* le_tessera_carriage_path(le_tessera_carriage* h, const char* slot_key);

/* The missing slots' keys, in slot order (NULL when i is out of range). */
LE_API int le_tessera_carriage_missing_count(const le_tessera_carriage* h);
LE_API const char* le_tessera_carriage_missing(const le_tessera_carriage* h, int i);

/* Reads and cross-checks the members of `bundle_dir`. Returns a handle for
 * le_tessera_members_close, or NULL with err filled (an incomplete bundle, a sidecar that does
 * not agree with itself or with the manifest, ...). The bank track is not opened. */
LE_API le_tessera_members* le_tessera_members_open(const char* bundle_dir, char* err, int err_len);
LE_API void le_tessera_members_close(le_tessera_members* h);

/* Donors in the bank (1..1024) and the stored band size; 0 for NULL. */
LE_API int32_t le_tessera_members_n_donors(const le_tessera_members* h);
LE_API int32_t le_tessera_members_band_w(const le_tessera_members* h);
LE_API int32_t le_tessera_members_band_h(const le_tessera_members* h);
/* n_donors x band_h x band_w x 3: the bytes of the decoded bank; 0 for NULL. */
LE_API uint64_t le_tessera_members_band_bytes(const le_tessera_members* h);

/* Per donor (x, y) centroids (2 x n_donors) and apertures (n_donors), donor-slot order; the
 * bank's canonical centroid (2); the twelve geometry stamp integers (canvas_w, canvas_h,
 * window_x0, window_y0, window_w, window_h, pad, band_r0, band_r1, band_c0, band_c1,
 * shift_margin). NULL for NULL (cent and aperture also when empty). */
LE_API const double* le_tessera_members_cent(const le_tessera_members* h);
LE_API const double* le_tessera_members_aperture(const le_tessera_members* h);
LE_API const double* le_tessera_members_c_canon(const le_tessera_members* h);
LE_API const int32_t* le_tessera_members_stamp(const le_tessera_members* h);

/* The head weights file (NULL when empty) and its length. */
LE_API const uint8_t* le_tessera_members_head_pt(const le_tessera_members* h);
LE_API uint32_t le_tessera_members_head_pt_len(const le_tessera_members* h);

/* Texts and storage facts; "" for NULL. */
LE_API const char* le_tessera_members_head_json(const le_tessera_members* h);
LE_API const char* le_tessera_members_manifest_json(const le_tessera_members* h);
LE_API const char* le_tessera_members_bank_track_path(const le_tessera_members* h);
LE_API const char* le_tessera_members_bank_container(const le_tessera_members* h);
LE_API const char* le_tessera_members_bank_codec(const le_tessera_members* h);
LE_API const char* le_tessera_members_bank_pix_fmt(const le_tessera_members* h);
LE_API const char* le_tessera_members_bank_packing(const le_tessera_members* h);

/* Copies a decoded bank track (n_donors frames of band_h x band_w x 3 bytes RGB, in track
 * order) into donor_out (band_bytes) in donor-slot order. 0 on success, 1 with err filled. */
LE_API int le_tessera_members_reorder(const le_tessera_members* h, const uint8_t* track,
                                      uint8_t* donor_out, char* err, int err_len);

/* Reads and decodes the bank track (the bank_track member, an H.264 MP4 of one frame per
 * donor) into donor_out (le_tessera_members_band_bytes bytes) in donor-slot order, ready for
 * le_utt_tessera_attach. 0 on success, 1 with err filled (a track that does not decode to
 * exactly the bank's geometry and donor count is refused whole). */
LE_API int le_tessera_members_decode_bank(const le_tessera_members* h, uint8_t* donor_out,
                                          char* err, int err_len);

/* Runs n_frames frames through one teeth pass at once.
 *   bands       n_donors (1..1024) decoded donor bands in donor-slot order, each band_h x
 *               band_w x 3 bytes (the band size follows from the stamp, as
 *               le_tessera_members_band_*)
 *   cent        2 x n_donors doubles; c_canon 2 doubles; aperture n_donors doubles
 *   stamp       the twelve geometry stamp integers
 *   head_pt     the head weights file (head_pt_len bytes); head_json its configuration text
 *   crops       n_frames x canvas_h x canvas_w x 3 bytes (RGB); pis n_frames x canvas_h x
 *               canvas_w bytes (each frame's pi mask)
 *   shifts      (le_tessera_run_shift) 2 int32 per frame, (sy, sx); a first value of -10000
 *               marks a frame without one, whose shift is derived from its pi mask
 *   out_windows n_frames x window_h x window_w x 3 bytes: each borrowed frame's mouth window
 *               (a skipped frame's is left as it was)
 *   out_skipped n_frames int32: 1 for a frame the borrow skipped (empty pi, shift out of
 *               range), else 0
 * 0 on success, 1 with err filled (the bank, stamp, head or arguments refused). */
LE_API int32_t le_tessera_run(const uint8_t* bands, int32_t n_donors, const double* cent,
                              const double* c_canon, const double* aperture, const int32_t* stamp,
                              const uint8_t* head_pt, int32_t head_pt_len, const char* head_json,
                              const uint8_t* crops, const uint8_t* pis, int32_t n_frames,
                              uint8_t* out_windows, int32_t* out_skipped, char* err,
                              int32_t err_len);
LE_API int32_t le_tessera_run_shift(const uint8_t* bands, int32_t n_donors, const double* cent,
                                    const double* c_canon, const double* aperture,
                                    const int32_t* stamp, const uint8_t* head_pt,
                                    int32_t head_pt_len, const char* head_json,
                                    const uint8_t* crops, const uint8_t* pis,
                                    const int32_t* shifts, int32_t n_frames,
                                    uint8_t* out_windows, int32_t* out_skipped, char* err,
                                    int32_t err_len);

LE_EXTERN_C_END

#endif /* LE_LE_TESSERA_H_ */
