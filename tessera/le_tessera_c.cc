// The batch entry points: a whole run of frames through one teeth pass. No exception leaves
// them; failures go to the caller's error buffer.
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "le/le_tessera.h"
#include "tessera/le_tessera.h"
#include "tessera/le_tessera_capi.h"
#include "tessera/le_tessera_pi.h"

namespace {

using le::tessera::FrameResult;
using le::tessera::GeometryStamp;
using le::tessera::TeethPass;

// Marks a frame of the shifts array that carries no shift.
constexpr int32_t kNoShift = -10000;

// The arguments of one batch call, gathered so both entry points share one path. The pointers are
// borrowed and must stay valid for the whole call. shifts may be null, meaning that no frame
// brings its own shift.
struct RunArgs {
  const uint8_t* bands;
  int32_t n_donors;
  const double* cent;
  const double* c_canon;
  const double* aperture;
  const int32_t* stamp;
  const uint8_t* head_pt;
  int32_t head_pt_len;
  const char* head_json;
  const uint8_t* crops;
  const uint8_t* pis;
  const int32_t* shifts;
  int32_t n_frames;
  uint8_t* out_windows;
  int32_t* out_skipped;
};

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Throws on the first bad argument, naming the entry point, for example "le_tessera_run: null
// cent". It must run before anything is dereferenced or sized from the counts. A null shifts is
// allowed and therefore not tested.
void checkArgs(const char* where, const RunArgs& a) {
  const std::string w(where);
  const std::pair<const void*, const char*> required[] = {
      {a.bands, "bands"},        {a.cent, "cent"},   {a.c_canon, "c_canon"},
      {a.aperture, "aperture"},  {a.stamp, "stamp"}, {a.head_pt, "head_pt"},
      {a.head_json, "head_json"}};
  for (const auto& r : required)
    if (!r.first) fail(w + ": null " + r.second);
  if (a.n_donors < 1) fail(w + ": n_donors=" + std::to_string(a.n_donors) + " (at least 1)");
  // Bounded here because n_donors sizes the copies that run makes from the caller's arrays.
  if (a.n_donors > le::tessera::kMaxDonors)
    fail(w + ": n_donors=" + std::to_string(a.n_donors) + " (at most " +
         std::to_string(le::tessera::kMaxDonors) + ")");
  // A negative length would turn into a huge size_t at the cast in run.
  if (a.head_pt_len < 0) fail(w + ": head_pt_len < 0");
  if (a.n_frames < 0) fail(w + ": n_frames < 0");
  // With n_frames 0 the frame buffers are never touched, so they may be null.
  if (a.n_frames > 0) {
    const std::pair<const void*, const char*> frames[] = {{a.crops, "crops"},
                                                          {a.pis, "pis"},
                                                          {a.out_windows, "out_windows"},
                                                          {a.out_skipped, "out_skipped"}};
    for (const auto& r : frames)
      if (!r.first) fail(w + ": null " + r.second);
  }
}

// Builds the bank, settings and head, then feeds the frames in order through one TeethPass. A
// throw midway can leave the output arrays partly filled.
void run(const char* where, const RunArgs& a) {
  checkArgs(where, a);
  le::tessera::BankData bank;
  bank.stamp = GeometryStamp::fromInts(a.stamp);
  // Checked before the stamp's sizes are used for byte counts and frame offsets.
  bank.stamp.validate();
  const GeometryStamp& st = bank.stamp;
  const size_t n = static_cast<size_t>(a.n_donors);
  bank.n_donors = a.n_donors;
  bank.bands.assign(a.bands, a.bands + le::tessera::bankBandBytes(st, a.n_donors));
  // Two doubles per donor, x then y: 3 donors take 6 values from cent but 3 from aperture.
  bank.cent.assign(a.cent, a.cent + 2 * n);
  bank.c_canon = {a.c_canon[0], a.c_canon[1]};
  bank.aperture.assign(a.aperture, a.aperture + n);
  const le::tessera::ServeConfig cfg = le::tessera::ServeConfig::fromHeadMemberJson(a.head_json);
  const le::tessera::HeadWeights head =
      le::tessera::loadHeadPt(a.head_pt, static_cast<size_t>(a.head_pt_len));
  TeethPass pass(bank, head, cfg);

  // Counted in pixels, because a pi mask has one byte per pixel and a crop three. On a 256 x 256
  // canvas crop is 65,536, so frame 2 has its mask at byte 131,072 and its crop at byte 393,216.
  // window already includes the factor 3.
  const size_t crop = static_cast<size_t>(st.canvas_w) * st.canvas_h;
  const size_t window = static_cast<size_t>(st.window_w) * st.window_h * 3;
  int32_t emitted = 0;
  FrameResult r;
  // Stores one finished frame at its own counter, not at the loop index, since results arrive one
  // push late. A skipped frame has no pixels: its window in out_windows keeps its old content, and
  // out_skipped is what tells the caller so.
  auto take = [&] {
    a.out_skipped[emitted] = r.skipped ? 1 : 0;
    if (!r.skipped) std::memcpy(a.out_windows + emitted * window, r.rgb.data(), window);
    ++emitted;
  };
  for (int32_t i = 0; i < a.n_frames; ++i) {
    const int32_t* shift = a.shifts ? a.shifts + 2 * static_cast<size_t>(i) : nullptr;
    // Only the first value of the pair is tested, so (-10000, 5) also counts as no shift, and the
    // pass derives one from the pi centroid.
    if (shift && shift[0] == kNoShift) shift = nullptr;
    if (pass.push(i, a.crops + i * crop * 3, a.pis + i * crop, shift, &r)) take();
  }
  // Delivers the frame still held. For 3 frames, push 0 returns nothing, pushes 1 and 2 return
  // frames 0 and 1, and flush returns frame 2, giving emitted = 3.
  if (pass.flush(&r)) take();
  if (emitted != a.n_frames)
    fail("teeth: emitted " + std::to_string(emitted) + " of " + std::to_string(a.n_frames) +
         " frames");
}

// Turns exceptions into the C result: 0 on success with err left alone, 1 on failure with the
// message in err.
int32_t guardedRun(const char* where, const RunArgs& a, char* err, int32_t err_len) {
  try {
    run(where, a);
    return 0;
  } catch (const std::exception& e) {
    le::tessera::fillErr(err, err_len, e.what());
  } catch (...) {
    le::tessera::fillErr(err, err_len, "teeth: unknown failure");
  }
  return 1;
}

}  // namespace

extern "C" {

LE_API int32_t le_tessera_run_shift(const uint8_t* bands, int32_t n_donors, const double* cent,
                                    const double* c_canon, const double* aperture,
                                    const int32_t* stamp, const uint8_t* head_pt,
                                    int32_t head_pt_len, const char* head_json,
                                    const uint8_t* crops, const uint8_t* pis, const int32_t* shifts,
                                    int32_t n_frames, uint8_t* out_windows, int32_t* out_skipped,
                                    char* err, int32_t err_len) {
  // Filled by position, so the order must match the fields of RunArgs. crops and pis have the same
  // type, and swapping them would compile without complaint.
  const RunArgs a{bands, n_donors, cent,        c_canon,     aperture,
                  stamp, head_pt,  head_pt_len, head_json,   crops,
                  pis,   shifts,   n_frames,    out_windows, out_skipped};
  return guardedRun("le_tessera_run_shift", a, err, err_len);
}

// Same as le_tessera_run_shift with a null shifts array, so the shift of every frame comes from
// its pi mask.
LE_API int32_t le_tessera_run(const uint8_t* bands, int32_t n_donors, const double* cent,
                              const double* c_canon, const double* aperture, const int32_t* stamp,
                              const uint8_t* head_pt, int32_t head_pt_len, const char* head_json,
                              const uint8_t* crops, const uint8_t* pis, int32_t n_frames,
                              uint8_t* out_windows, int32_t* out_skipped, char* err,
                              int32_t err_len) {
  const RunArgs a{bands, n_donors, cent,        c_canon,     aperture,
                  stamp, head_pt,  head_pt_len, head_json,   crops,
                  pis,   nullptr,  n_frames,    out_windows, out_skipped};
  return guardedRun("le_tessera_run", a, err, err_len);
}

}  // extern "C"
