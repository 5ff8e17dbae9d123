// Paste compositor: sharpens a rendered face crop and blends it into a full-size RGB24 frame
// through a paste transform and a soft mask, resampling with an 8-tap Lanczos filter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace le {

// Unsharp-mask settings, as the manifest gives them.
struct Unsharp {
  float amount = 0.0f;
  float sigma = 1.0f;
  int ksize = 1;  // odd
};

// One compositor per context or session. Not safe for concurrent composite() calls: the planes
// and scratch vectors are reused; one thread composites at a time per object. Every stage runs
// on the calling thread's worker pool.
class Paste {
 public:
  // Throws "paste: mask size" unless mask holds side × side bytes, then "paste: ksize must be
  // odd". LE_PASTE_FAST selects the resampler and LE_PASTE_KSIZE may narrow the kernel.
  Paste(std::vector<uint8_t> mask, int side, const Unsharp& unsharp);

  Paste(const Paste&) = delete;
  Paste& operator=(const Paste&) = delete;

  // Sharpens crop (3 planes of side × side floats, scaled by `scale`) and blends it into frame
  // (W × H × 3 bytes, modified in place) where M (x = m0·u + m1·v + m2, y = m3·u + m4·v + m5)
  // puts it. A singular M or a footprint outside the frame leaves the frame unchanged. Throws
  // "paste: side > 1024" for a crop too large for the sharpening pass.
  void composite(const float* crop, float scale, const float* M, uint8_t* frame, int W, int H);

  // The stages of composite(), which runs the first two fused (one job that fills, sharpens and
  // interleaves the three planes) and then compositeTail's rows; the results are the same.
  void fillPlanes(const float* crop, float scale);
  void unsharpPlane(std::vector<float>& plane);
  // Blends the sharpened planes over the frame rectangle [x0, x1] × [y0, y1]; a, b are the row
  // terms and c, d the constants of the inverse map (u = A·x + a·y + c, v = D·x + b·y + d), with
  // colU / colV already holding the column terms A·x, D·x in 1/1024 pixel.
  void compositeTail(uint8_t* frame, int W, int x0, int x1, int y0, int y1, double a, double b,
                     double c, double d);

  int side() const { return side_; }
  int ksize() const { return ksize_; }
  int padded() const { return padded_; }
  float amount() const { return amount_; }
  int fastMode() const { return fastMode_; }
  const std::vector<float>& gauss() const { return gauss_; }
  const std::vector<float>& lanczosTab() const { return lanczosTab_; }
  const std::vector<float>& linearTab() const { return linearTab_; }
  const std::vector<float>& cubicTab() const { return cubicTab_; }
  const std::vector<float>& plane(int c) const { return planes_[c]; }

 private:
  struct RowJob;
  struct SharpenJob;
  void compositeLanczos(const RowJob& job, int y1);
  void compositeLanczosRows(const RowJob& job, int y1);
  void compositeFast(const RowJob& job, int y1);
  // The unsharp mask of job.planes planes in one pass over the worker pool (see SharpenJob).
  void sharpen(const SharpenJob& job);
  void sharpenRows(const SharpenJob& job, int y0, int y1, int part);

  int side_;
  int ksize_;
  int padded_;
  float amount_;
  int fastMode_;
  std::vector<uint8_t> mask_;
  std::vector<float> gauss_;
  std::vector<float> lanczosTab_;  // 32 phases × 8 taps
  std::vector<float> linearTab_;   // 32 phases × 2 taps
  std::vector<float> cubicTab_;    // 32 phases × 4 taps
  std::vector<float> planes_[3];
  // Scratch of the sharpening pass, one slice per part of its job: a padded source row, and a
  // ring of ksize horizontally blurred rows for each of the three planes.
  std::vector<float> padPlane_;  // padded floats per part
  std::vector<float> blurTmp_;   // 3 × ksize × side floats per part
  std::vector<float> rgbx_;
  std::vector<int32_t> colU_;
  std::vector<int32_t> colV_;
};

namespace simd {

// Blends output pixels x0 … x1 of one frame row (frameRow points at the row's first byte) from
// the interleaved crop rgbx (side × side × (R, G, B, 0) floats) with the 32-phase Lanczos-8 and
// bilinear tables. colU / colV hold the column terms of the crop coordinates for x0 … x1, and
// uRow / vRow the row's terms, in 1/1024 pixel, already offset by +16. Every compiled target
// writes the same bytes.
void pasteLanczos8Row(const float* rgbx, int side, const uint8_t* mask, const float* lanczosTab,
                      const float* linearTab, const int32_t* colU, const int32_t* colV,
                      int32_t uRow, int32_t vRow, int x0, int x1, uint8_t* frameRow);

}  // namespace simd
}  // namespace le
