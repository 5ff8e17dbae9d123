// The stream borrow: crops in (float planes or RGBA bytes), pi mask and shift from the frame's
// keypoints, the teeth pass, and the two write-backs of a finished window.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "tessera/le_tessera_pi.h"
#include "tessera/le_tessera_stream.h"
#include "tessera/le_tessera_work.h"

namespace le {
namespace tessera {

namespace {

// 1/255 as the write-backs take it.
constexpr float kInv255 = 0.003921569f;

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Atomic, so the hook can be set or cleared on one thread while another is pushing; the relaxed
// load in pushSynth is enough because only the pointer itself is exchanged.
std::atomic<PushFaultHook> g_pushFault{nullptr};

// Checks a finished window against the stamp and the n x n image it goes into.
void checkWindow(int n, const FrameResult& r, const GeometryStamp& st) {
  // Negative sides count as zero, so two negative sides cannot multiply into a plausible byte
  // count; the resulting zero is then refused along with empty windows.
  const size_t want = static_cast<size_t>(std::max(st.window_w, 0)) *
                      static_cast<size_t>(std::max(st.window_h, 0)) * 3;
  if (r.rgb.size() != want || want == 0)
    fail("teeth stream: window " + std::to_string(r.rgb.size()) +
         " bytes does not match the stamp window " + std::to_string(st.window_w) + "x" +
         std::to_string(st.window_h) + " — refusing to write back");
  // The sums are taken in 64 bits so that a large origin plus a side cannot overflow int. The far
  // edge may touch the image border: with n = 512, x0 = 400 and a width of 112 pass, 113 is
  // refused.
  if (st.window_x0 < 0 || st.window_y0 < 0 || int64_t(st.window_x0) + st.window_w > n ||
      int64_t(st.window_y0) + st.window_h > n)
    fail("teeth stream: stamp window " + std::to_string(st.window_w) + "x" +
         std::to_string(st.window_h) + " at (" + std::to_string(st.window_x0) + "," +
         std::to_string(st.window_y0) + ") escapes the " + std::to_string(n) + "x" +
         std::to_string(n) + " image — refusing to write back");
}

}  // namespace

void setPushFaultHook(PushFaultHook hook) { g_pushFault.store(hook); }

StreamBorrow::StreamBorrow(const BankData& bank, const HeadWeights& head, const ServeConfig& cfg,
                           const UnifiedPi& pi)
    : pass_(bank, head, cfg), pi_(pi) {
  const GeometryStamp& st = pass_.stamp();
  if (st.canvas_w != st.canvas_h)
    fail("teeth stream: non-square compose canvas " + std::to_string(st.canvas_w) + "x" +
         std::to_string(st.canvas_h) + " — le_core renders a square crop");
  if (pi_.canvas != st.canvas_w)
    fail("teeth stream: manifest pi canvas " + std::to_string(pi_.canvas) +
         " != bank compose canvas " + std::to_string(st.canvas_w) +
         " — refusing to compose a mouth on a canvas the stamp does not name");
  n_ = st.canvas_w;
  canon_[0] = bank.c_canon[0];
  canon_[1] = bank.c_canon[1];
  // Both buffers get their full size once, here; every push overwrites them in place. The crop
  // starts black, which is what pushSynth sends if nobody has filled it.
  crop_.assign(static_cast<size_t>(n_) * n_ * 3, 0);
  piBuf_.assign(static_cast<size_t>(n_) * n_, 0);
}

bool StreamBorrow::push(const float* rgb, const float* kp, FrameResult* out) {
  const size_t plane = static_cast<size_t>(n_) * n_;
  uint8_t* crop = crop_.data();
  // Planar floats become interleaved bytes. Each pixel writes its own three bytes, so the parts
  // can run in parallel without sharing output.
  work::forRange(plane, 4096, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i)
      for (size_t c = 0; c < 3; ++c) crop[3 * i + c] = quantizeU8(rgb[c * plane + i]);
  });
  return pushSynth(kp, out);
}

bool StreamBorrow::pushRgba(const uint8_t* rgba, const float* kp, FrameResult* out) {
  const size_t plane = static_cast<size_t>(n_) * n_;
  for (size_t i = 0; i < plane; ++i)
    for (size_t c = 0; c < 3; ++c) crop_[3 * i + c] = rgba[4 * i + c];
  return pushSynth(kp, out);
}

// The common tail of all three pushes: it expects crop_ to be filled already and derives the mask
// and shift from kp.
bool StreamBorrow::pushSynth(const float* kp, FrameResult* out) {
  if (PushFaultHook hook = g_pushFault.load(std::memory_order_relaxed)) hook(counter_);
  int shift[2] = {0, 0};
  // A false return means there is no usable shift, and the pass is then given null, which stays
  // distinct from a real shift of (0, 0).
  const bool centred = pi_.piU8AndShift(kp, canon_, piBuf_.data(), &shift[0], &shift[1]);
  const int frame = counter_;
  // The addition is unsigned because signed overflow is undefined. The counter moves before the
  // pass runs, so a push that throws in the pass still uses up its frame number.
  counter_ = static_cast<int>(static_cast<uint32_t>(counter_) + 1u);
  return pass_.push(frame, crop_.data(), piBuf_.data(), centred ? shift : nullptr, out);
}

bool StreamBorrow::flush(FrameResult* out) { return pass_.flush(out); }

bool StreamBorrow::hostSplit(double* /*share*/) const { return false; }

void StreamBorrow::writeWindowDelta(float* rgb, int n, const FrameResult& r,
                                    const GeometryStamp& st) {
  // Tested before checkWindow, so a skipped result need not carry a window of the right size.
  if (r.skipped) return;
  checkWindow(n, r, st);
  const size_t plane = static_cast<size_t>(n) * n;
  for (int y = 0; y < st.window_h; ++y)
    for (int x = 0; x < st.window_w; ++x) {
      const size_t at = static_cast<size_t>(st.window_y0 + y) * n + st.window_x0 + x;
      const uint8_t* w = r.rgb.data() + (static_cast<size_t>(y) * st.window_w + x) * 3;
      for (int c = 0; c < 3; ++c) {
        float* p = rgb + c * plane + at;
        const float v = *p;
        const float q = static_cast<float>(quantizeU8(v));
        // Adds only the byte-level change to v, which keeps the part of v that quantizing drops.
        // With v = 0.502, q = 128 and a window byte of 138, the result is 0.502 + 10/255, about
        // 0.5412.
        const float nv = static_cast<float>(w[c]) * kInv255 - q * kInv255 + v;
        *p = std::min(std::max(nv, 0.0f), 1.0f);
      }
    }
}

void StreamBorrow::writeWindowDeltaRgba(uint8_t* rgba, int n, const FrameResult& r,
                                        const GeometryStamp& st) {
  // A non-positive n gives an empty loop here instead of a huge size_t; checkWindow then refuses
  // it unless the result is skipped. Alpha is written first, so a refused window leaves the image
  // opaque with its colours unchanged.
  const size_t plane = n > 0 ? static_cast<size_t>(n) * n : 0;
  for (size_t i = 0; i < plane; ++i) rgba[4 * i + 3] = 255;
  if (r.skipped) return;
  checkWindow(n, r, st);
  for (int y = 0; y < st.window_h; ++y)
    for (int x = 0; x < st.window_w; ++x) {
      uint8_t* p = rgba + (static_cast<size_t>(st.window_y0 + y) * n + st.window_x0 + x) * 4;
      const uint8_t* w = r.rgb.data() + (static_cast<size_t>(y) * st.window_w + x) * 3;
      for (int c = 0; c < 3; ++c) {
        const float q = static_cast<float>(p[c]);
        const float v = q * kInv255;
        // The same formula as the float writer, but v is exactly q / 255 here, so the last two
        // terms cancel up to rounding and the pixel takes the window's byte.
        p[c] = quantizeU8(static_cast<float>(w[c]) * kInv255 - q * kInv255 + v);
      }
    }
}

}  // namespace tessera
}  // namespace le
