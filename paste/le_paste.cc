#include "paste/le_paste.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "base/le_log.h"
#include "runtime/le_pool.h"
#include "runtime/le_tsan.h"

namespace le {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr size_t kMinPerPart = 64;
// The vertical sharpening pass keeps one output row of sums on the stack.
constexpr int kMaxSide = 1024;
// Coordinate terms are kept well inside int32 so that column + row terms never overflow.
constexpr double kMaxCoord = 1073741824.0;  // 2^30

std::once_flag paste_said;

// Reads an integer environment setting; false when unset, empty or not a whole number.
bool envInt(const char* name, long* out) {
  const char* s = std::getenv(name);
  if (s == nullptr || *s == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s, &end, 10);
  if (end == s || errno != 0) return false;
  *out = v;
  return true;
}

inline float clamp255(float v) {
  if (v > 255.0f) return 255.0f;
  if (v > 0.0f) return v;
  return 0.0f;  // negative, or not a number
}

// out[x] = Σ_k g[k]·rowAt(k)[x] for x in [0, n), summed from 0 in tap order (no fused products).
// Blocks of columns keep their sums in registers across the taps.
template <class RowAt>
inline void tapSums(int ksize, const float* g, RowAt rowAt, int n, float* out) {
  constexpr int kBlock = 16;
  int x = 0;
  for (; x + kBlock <= n; x += kBlock) {
    float acc[kBlock] = {};
    for (int k = 0; k < ksize; ++k) {
      const float w = g[k];
      const float* in = rowAt(k) + x;
      for (int j = 0; j < kBlock; ++j) acc[j] += w * in[j];
    }
    for (int j = 0; j < kBlock; ++j) out[x + j] = acc[j];
  }
  for (; x < n; ++x) {
    float acc = 0.0f;
    for (int k = 0; k < ksize; ++k) acc += g[k] * rowAt(k)[x];
    out[x] = acc;
  }
}

// out = (r, g, b, 0) per pixel for n pixels whose r values are finite. The zero is written as
// r · 0, which lets the compiler interleave whole vectors.
void interleaveFinite(const float* __restrict r, const float* __restrict g,
                      const float* __restrict b, float* __restrict out, int n) {
  for (int x = 0; x < n; ++x) {
    const float zero = r[x] * 0.0f;
    out[4 * x] = r[x];
    out[4 * x + 1] = g[x];
    out[4 * x + 2] = b[x];
    out[4 * x + 3] = zero;
  }
}

inline uint8_t blendByte(uint8_t dst, float alpha, float sum) {
  const float out = static_cast<float>(dst) * (1.0f - alpha) + alpha * sum;
  if (out > 255.0f) return 255;
  if (out > 0.0f) return static_cast<uint8_t>(static_cast<int>(out));
  return 0;
}

// Reflect-101 index into [0, n): -1 → 1, n → n - 2.
inline int mirror(int i, int n) {
  i = std::abs(i);
  if (i >= n) i = 2 * n - 2 - i;
  return std::max(i, 0);
}

}  // namespace

// The parallel stages capture at most two pointers, which std::function keeps inline: no
// allocation per frame.
struct Paste::RowJob {
  uint8_t* frame;
  size_t stride;
  int x0, x1, y0;
  double b, e, c, f;
};

// The sharpening of up to three planes: dst = unsharp(scale · src), each plane a separable
// Gaussian blur with mirrored borders, then p·(1 + amount) − blur·amount clamped to [0, 255].
// One job over the output rows: each part blurs the padded rows its output rows need (the
// ksize − 1 rows around a part's edge twice, once in each part) into a ring of ksize rows, so
// nothing crosses parts and no plane-sized intermediate is written. Every value comes out of the
// same products and sums, in the same order, as the padded plane and the flattened horizontal
// and vertical passes would give.
struct Paste::SharpenJob {
  const float* src[3];  // read only, never one of dst
  float scale;
  float* dst[3];
  int planes;       // 1 or 3
  bool interleave;  // three planes: also fill rgbx_ with (R, G, B, 0)
  size_t chunk;     // rows per part, set by sharpen()
};

Paste::Paste(std::vector<uint8_t> mask, int side, const Unsharp& unsharp)
    : side_(side),
      ksize_(unsharp.ksize),
      padded_(0),
      amount_(unsharp.amount),
      fastMode_(0),
      mask_(std::move(mask)) {
  if (side_ < 1 || mask_.size() != static_cast<size_t>(side_) * static_cast<size_t>(side_)) {
    throw std::runtime_error("paste: mask size");
  }
  if (ksize_ < 1 || ksize_ % 2 == 0) throw std::runtime_error("paste: ksize must be odd");

  long v = 0;
  if (envInt("LE_PASTE_FAST", &v) && v >= 0 && v <= 2) fastMode_ = static_cast<int>(v);
  if (envInt("LE_PASTE_KSIZE", &v) && v % 2 == 1 && v > 2 && v <= ksize_) {
    ksize_ = static_cast<int>(v);
  }
  padded_ = side_ + ksize_ - 1;

  // Gaussian of the unsharp mask, normalised in double precision.
  {
    std::vector<double> g(ksize_);
    double total = 0.0;
    const double centre = (ksize_ - 1) / 2.0;
    const double s = static_cast<double>(unsharp.sigma);
    for (int i = 0; i < ksize_; ++i) {
      const double x = i - centre;
      g[i] = std::exp(-(x * x) / (2.0 * s * s));
      total += g[i];
    }
    gauss_.resize(ksize_);
    for (int i = 0; i < ksize_; ++i) gauss_[i] = static_cast<float>(g[i] / total);
  }

  // 32-phase resampling tables.
  linearTab_.resize(32 * 2);
  cubicTab_.resize(32 * 4);
  lanczosTab_.assign(32 * 8, 0.0f);
  for (int p = 0; p < 32; ++p) {
    const double t = p / 32.0;
    linearTab_[p * 2] = static_cast<float>(1.0 - t);
    linearTab_[p * 2 + 1] = static_cast<float>(t);

    const double a = -0.75;
    const double t1 = t + 1.0, u = 1.0 - t;
    const float w0 = static_cast<float>(((a * t1 - 5.0 * a) * t1 + 8.0 * a) * t1 - 4.0 * a);
    const float w1 = static_cast<float>(((a + 2.0) * t - (a + 3.0)) * t * t + 1.0);
    const float w2 = static_cast<float>(((a + 2.0) * u - (a + 3.0)) * u * u + 1.0);
    cubicTab_[p * 4] = w0;
    cubicTab_[p * 4 + 1] = w1;
    cubicTab_[p * 4 + 2] = w2;
    cubicTab_[p * 4 + 3] = 1.0f - w0 - w1 - w2;

    if (t < 1e-7) {
      lanczosTab_[p * 8 + 3] = 1.0f;
      continue;
    }
    double w[8], total = 0.0;
    for (int k = 0; k < 8; ++k) {
      const double x = t + 3.0 - k;
      const double px = kPi * x, q = px / 4.0;
      w[k] = std::sin(px) * std::sin(q) / (q * q);
      total += w[k];
    }
    for (int k = 0; k < 8; ++k) lanczosTab_[p * 8 + k] = static_cast<float>(w[k] / total);
  }

  const size_t n = static_cast<size_t>(side_) * side_;
  for (auto& pl : planes_) pl.assign(n, 0.0f);
  rgbx_.assign(n * 4, 0.0f);
  const size_t parts = static_cast<size_t>(std::max(1, le::pool::threads()));
  padPlane_.assign(parts * padded_, 0.0f);
  blurTmp_.assign(parts * 3 * ksize_ * side_, 0.0f);
}

void Paste::composite(const float* crop, float scale, const float* M, uint8_t* frame, int W,
                      int H) {
  const float m0 = M[0], m1 = M[1], m2 = M[2], m3 = M[3], m4 = M[4], m5 = M[5];
  const double det = static_cast<double>(m4) * m0 - static_cast<double>(m1) * m3;
  if (det == 0.0 || !std::isfinite(det) || W < 1 || H < 1) return;

  // Footprint: the crop plus the Lanczos support around it, mapped into the frame.
  const float cu[4] = {-4.0f, side_ + 3.0f, -4.0f, side_ + 3.0f};
  const float cv[4] = {-4.0f, -4.0f, side_ + 3.0f, side_ + 3.0f};
  float minX = 0, maxX = 0, minY = 0, maxY = 0;
  for (int k = 0; k < 4; ++k) {
    const float x = m0 * cu[k] + m1 * cv[k] + m2;
    const float y = m3 * cu[k] + m4 * cv[k] + m5;
    if (!std::isfinite(x) || !std::isfinite(y)) return;
    minX = k == 0 ? x : std::min(minX, x);
    maxX = k == 0 ? x : std::max(maxX, x);
    minY = k == 0 ? y : std::min(minY, y);
    maxY = k == 0 ? y : std::max(maxY, y);
  }
  const double fx0 = std::max<double>(std::floor(minX), 0.0);
  const double fx1 = std::min<double>(W - 1, std::ceil(maxX));
  const double fy0 = std::max<double>(std::floor(minY), 0.0);
  const double fy1 = std::min<double>(H - 1, std::ceil(maxY));
  if (fx1 < fx0 || fy1 < fy0) return;
  const int x0 = static_cast<int>(fx0), x1 = static_cast<int>(fx1);
  const int y0 = static_cast<int>(fy0), y1 = static_cast<int>(fy1);

  // Inverse map, crop coordinates in 1/1024 pixel.
  const double inv = 1.0 / det;
  const double A = m4 * inv, B = -m1 * inv, D = -m3 * inv, E = m0 * inv;
  const double C = -(static_cast<double>(m4) * m2 - static_cast<double>(m1) * m5) * inv;
  const double F = -(static_cast<double>(m0) * m5 - static_cast<double>(m3) * m2) * inv;
  // A transform so close to singular that its coordinates leave the fixed-point range maps the
  // whole crop into less than a pixel: nothing to draw.
  for (const double t :
       {x0 * A, x1 * A, x0 * D, x1 * D, B * y0 + C, B * y1 + C, E * y0 + F, E * y1 + F}) {
    if (!(std::fabs(t * 1024.0) < kMaxCoord)) return;
  }
  const size_t cols = static_cast<size_t>(x1 - x0 + 1);
  if (colU_.size() < cols) {
    colU_.resize(cols);
    colV_.resize(cols);
  }
  for (int x = x0; x <= x1; ++x) {
    colU_[x - x0] = static_cast<int32_t>(std::rint(x * A * 1024.0));
    colV_[x - x0] = static_cast<int32_t>(std::rint(x * D * 1024.0));
  }

  std::call_once(paste_said, [&] {
    logf("[le-paste] executor=%s (side=%d, ksize=%d, threads=%d) \xE2\x80\x94 1080p composite",
         "cpu", side_, ksize_, le::pool::threads());
  });

  // fillPlanes and unsharpPlane on the three planes in one pass, which also interleaves the
  // result for the Lanczos rows; then compositeTail's rows.
  const size_t n = static_cast<size_t>(side_) * side_;
  SharpenJob job{};
  for (int c = 0; c < 3; ++c) {
    job.src[c] = crop + c * n;
    job.dst[c] = planes_[c].data();
  }
  job.scale = scale;
  job.planes = 3;
  job.interleave = fastMode_ == 0;
  sharpen(job);
  const RowJob rows{frame, static_cast<size_t>(W) * 3, x0, x1, y0, B, E, C, F};
  if (fastMode_ == 0) {
    compositeLanczosRows(rows, y1);
  } else {
    compositeFast(rows, y1);
  }
}

void Paste::fillPlanes(const float* crop, float scale) {
  const size_t n = static_cast<size_t>(side_) * side_;
  for (int c = 0; c < 3; ++c) {
    const float* src = crop + c * n;
    float* dst = planes_[c].data();
    for (size_t i = 0; i < n; ++i) dst[i] = scale * src[i];
  }
}

void Paste::sharpen(const SharpenJob& job) {
  if (side_ > kMaxSide) throw std::runtime_error("paste: side > 1024");
  const size_t n = static_cast<size_t>(side_);
  const size_t parts = static_cast<size_t>(le::pool::parts(n, kMinPerPart));
  SharpenJob withChunk = job;
  withChunk.chunk = (n + parts - 1) / parts;
  // Part k covers [k · chunk, (k + 1) · chunk) and owns scratch slice k; a call nested in another
  // job runs inline as part 0.
  le::pool::parallelRange(n, kMinPerPart, [this, &withChunk](size_t y0, size_t y1) {
    sharpenRows(withChunk, static_cast<int>(y0), static_cast<int>(y1),
                static_cast<int>(y0 / withChunk.chunk));
  });
}

void Paste::sharpenRows(const SharpenJob& job, int y0, int y1, int part) {
  const int side = side_, ksize = ksize_, h = ksize_ / 2, padded = padded_;
  const float* g = gauss_.data();
  const float scale = job.scale;
  float* pad = padPlane_.data() + static_cast<size_t>(part) * padded;
  // Plane c, padded row r: ring + (c · ksize + r % ksize) · side.
  float* ring = blurTmp_.data() + static_cast<size_t>(part) * 3 * ksize * side;
  auto ringRow = [&](int c, int r) {
    return ring + (static_cast<size_t>(c) * ksize + r % ksize) * side;
  };
  // Padded row r of plane c (source row r − h, mirrored), blurred horizontally into the ring.
  auto blurRow = [&](int c, int r) {
    const float* src = job.src[c] + static_cast<size_t>(mirror(r - h, side)) * side;
    for (int i = 0; i < h; ++i) pad[i] = scale * src[mirror(i - h, side)];
    for (int x = 0; x < side; ++x) pad[h + x] = scale * src[x];
    for (int i = h + side; i < padded; ++i) pad[i] = scale * src[mirror(i - h, side)];
    tapSums(
        ksize, g, [pad](int k) { return pad + k; }, side, ringRow(c, r));
  };

  for (int c = 0; c < job.planes; ++c) {
    for (int r = y0; r < y0 + ksize - 1; ++r) blurRow(c, r);
  }
  const float amount = amount_;
  const float keep = 1.0f + amount;
  float blur[kMaxSide];
  for (int y = y0; y < y1; ++y) {
    for (int c = 0; c < job.planes; ++c) {
      blurRow(c, y + ksize - 1);
      const float* rows = ring + static_cast<size_t>(c) * ksize * side;
      const int first = y % ksize;  // ring slot of padded row y
      tapSums(
          ksize, g,
          [rows, first, ksize, side](int k) {
            const int slot = first + k < ksize ? first + k : first + k - ksize;
            return rows + static_cast<size_t>(slot) * side;
          },
          side, blur);
      const float* src = job.src[c] + static_cast<size_t>(y) * side;
      float* dst = job.dst[c] + static_cast<size_t>(y) * side;
      for (int x = 0; x < side; ++x) dst[x] = clamp255(scale * src[x] * keep - blur[x] * amount);
    }
    if (job.interleave) {
      // The sharpened values are clamped, so finite.
      const size_t at = static_cast<size_t>(y) * side;
      interleaveFinite(job.dst[0] + at, job.dst[1] + at, job.dst[2] + at, rgbx_.data() + at * 4,
                       side);
    }
  }
}

void Paste::unsharpPlane(std::vector<float>& plane) {
  if (side_ > kMaxSide) throw std::runtime_error("paste: side > 1024");
  // The sharpening reads rows around each output row: it works from a copy (in rgbx_, which the
  // Lanczos rows refill before they read it).
  std::copy(plane.begin(), plane.begin() + static_cast<ptrdiff_t>(side_) * side_, rgbx_.begin());
  SharpenJob job{};
  job.src[0] = rgbx_.data();
  job.dst[0] = plane.data();
  job.scale = 1.0f;  // exact
  job.planes = 1;
  job.interleave = false;
  sharpen(job);
}

void Paste::compositeTail(uint8_t* frame, int W, int x0, int x1, int y0, int y1, double a, double b,
                          double c, double d) {
  const RowJob job{frame, static_cast<size_t>(W) * 3, x0, x1, y0, a, b, c, d};
  if (fastMode_ == 0) {
    compositeLanczos(job, y1);
  } else {
    compositeFast(job, y1);
  }
}

void Paste::compositeLanczos(const RowJob& job, int y1) {
  le::pool::parallelRange(side_, kMinPerPart, [this](size_t v0, size_t v1) {
    const float* r = planes_[0].data();
    const float* g = planes_[1].data();
    const float* b = planes_[2].data();
    float* rgbx = rgbx_.data();
    for (size_t i = v0 * side_; i < v1 * side_; ++i) {
      rgbx[i * 4] = r[i];
      rgbx[i * 4 + 1] = g[i];
      rgbx[i * 4 + 2] = b[i];
      rgbx[i * 4 + 3] = 0.0f;
    }
  });

  compositeLanczosRows(job, y1);
}

void Paste::compositeLanczosRows(const RowJob& job, int y1) {
  le::pool::parallelRange(y1 - job.y0 + 1, kMinPerPart, [this, &job](size_t r0, size_t r1) {
    tsan::reads(rgbx_.data(), rgbx_.size() * sizeof(float));  // the row kernel's taps, whole
    for (size_t k = r0; k < r1; ++k) {
      const int y = job.y0 + static_cast<int>(k);
      const int32_t uRow = static_cast<int32_t>(std::rint((job.b * y + job.c) * 1024.0)) + 16;
      const int32_t vRow = static_cast<int32_t>(std::rint((job.e * y + job.f) * 1024.0)) + 16;
      le::simd::pasteLanczos8Row(rgbx_.data(), side_, mask_.data(), lanczosTab_.data(),
                                 linearTab_.data(), colU_.data(), colV_.data(), uRow, vRow, job.x0,
                                 job.x1, job.frame + y * job.stride);
    }
  });
}

void Paste::compositeFast(const RowJob& job, int y1) {
  le::pool::parallelRange(y1 - job.y0 + 1, kMinPerPart, [this, &job](size_t r0, size_t r1) {
    const int side = side_;
    const bool cubic = fastMode_ == 1;
    const int taps = cubic ? 4 : 2;
    const int lead = cubic ? 1 : 0;  // the taps start at ui - lead
    const float* tab = cubic ? cubicTab_.data() : linearTab_.data();
    const float* linear = linearTab_.data();
    const uint8_t* mask = mask_.data();
    auto maskAt = [&](int x, int y) -> float {
      if (x < 0 || y < 0 || x >= side || y >= side) return 0.0f;
      return static_cast<float>(mask[static_cast<size_t>(y) * side + x]);
    };
    for (size_t k = r0; k < r1; ++k) {
      const int y = job.y0 + static_cast<int>(k);
      const int32_t uRow = static_cast<int32_t>(std::rint((job.b * y + job.c) * 1024.0)) + 16;
      const int32_t vRow = static_cast<int32_t>(std::rint((job.e * y + job.f) * 1024.0)) + 16;
      uint8_t* row = job.frame + y * job.stride;
      for (int x = job.x0; x <= job.x1; ++x) {
        const int32_t U = colU_[x - job.x0] + uRow, V = colV_[x - job.x0] + vRow;
        if (U < -1024 || V < -1024) continue;
        const int ui = U >> 10, vi = V >> 10;
        if (ui >= side || vi >= side) continue;
        const int pu = (U >> 5) & 31, pv = (V >> 5) & 31;
        const float lu0 = linear[pu * 2], lu1 = linear[pu * 2 + 1];
        const float lv0 = linear[pv * 2], lv1 = linear[pv * 2 + 1];
        const float top = lu0 * maskAt(ui, vi) + lu1 * maskAt(ui + 1, vi);
        const float bot = lu0 * maskAt(ui, vi + 1) + lu1 * maskAt(ui + 1, vi + 1);
        const int m = static_cast<int>(lv0 * top + lv1 * bot + 0.5f);
        if (m <= 0) continue;
        const float alpha = static_cast<float>(m) / 255.0f;
        const float* wu = tab + pu * taps;
        const float* wv = tab + pv * taps;
        uint8_t* px = row + static_cast<size_t>(x) * 3;
        for (int ch = 0; ch < 3; ++ch) {
          const float* pl = planes_[ch].data();
          float sum = 0.0f;
          for (int ty = 0; ty < taps; ++ty) {
            const int yy = vi - lead + ty;
            if (yy < 0 || yy >= side) continue;
            float rs = 0.0f;
            for (int tx = 0; tx < taps; ++tx) {
              const int xx = ui - lead + tx;
              if (xx >= 0 && xx < side) rs += wu[tx] * pl[static_cast<size_t>(yy) * side + xx];
            }
            sum += wv[ty] * rs;
          }
          px[ch] = blendByte(px[ch], alpha, sum);
        }
      }
    }
  });
}

}  // namespace le
