// The FCA engine against a plain reimplementation of its steps (windows, layer average,
// voiced gating with the re-sorting percentile, conditioning) fed by the same encoder, with the
// decoder run step by step; the steps on their own; the C functions' edge cases and failures.
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "audio/le_fca.h"
#include "le/le.hpp"
#include "le/le_fca.h"
#include "tests/wav_util.h"

namespace {

std::string fixture(const std::string& name) {
  return std::string(LE_TEST_BINARY_DIR) + "/tests/audio/fca_fixtures/" + name;
}

std::string kit(const std::string& name) { return std::string(LE_DEMO_KIT_DIR) + "/" + name; }

// The file is read on first use and kept until exit, so the returned reference stays valid and its
// address is stable. The speech energies test compares that address to tell the two clips apart.
const std::vector<float>& speech() {
  static const std::vector<float> pcm = le_test::readWav16k(kit("speech/speech.wav"));
  return pcm;
}

const std::vector<float>& pauses() {
  static const std::vector<float> pcm = le_test::readWav16k(kit("speech/pauses.wav"));
  return pcm;
}

// Returns the whole clip when it is shorter than n, so tests that state a fixed frame count need a
// recording at least that long.
std::vector<float> head(const std::vector<float>& pcm, size_t n) {
  return std::vector<float>(pcm.begin(), pcm.begin() + std::min(n, pcm.size()));
}

// Comparing bit patterns is stricter than ==: it separates 0.0 from -0.0 and lets equal NaN
// patterns match. memcpy reads the bits without breaking the aliasing rules.
uint64_t bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// ---- the straightforward forms ---------------------------------------------------------

// The 20th percentile of e[0 .. f]: sort them all, interpolate between the neighbours of
// p = 0.2 f.
double sortedPercentile(const std::vector<double>& e, size_t f) {
  // The range includes frame f itself, so f + 1 values are copied and f must be below e.size().
  // The copy leaves the caller's time order intact.
  std::vector<double> s(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(f) + 1);
  std::sort(s.begin(), s.end());
  // For f = 7, p is 1.4, so the result lies 0.4 of the way from s[1] to s[2]. When p is whole, lo
  // equals hi and the added term is zero. The order of the arithmetic matters, because the fast
  // form is compared with this one bit for bit.
  const double p = 0.2 * double(f);
  const double lo = std::floor(p), hi = std::ceil(p);
  return s[size_t(lo)] + (s[size_t(hi)] - s[size_t(lo)]) * (p - lo);
}

// Written for plainness, not speed: it runs windows that add nothing and sorts again for each
// frame. Its value as a check depends on sharing no code with the engine, so do not call le::fca
// functions from here.
class Reference {
 public:
  Reference(const std::string& encPath, const std::string& decPath)
      : env_(ORT_LOGGING_LEVEL_WARNING, "fca_test"),
        enc_(env_, encPath.c_str(), Ort::SessionOptions{}),
        dec_(env_, decPath.c_str(), Ort::SessionOptions{}) {}

  // Every window S = 0, 100, ... while S < F; the first window to reach a frame fills it.
  std::vector<float> features(const std::vector<float>& pcm, int F) {
    std::vector<float> feat(size_t(F) * 768, 0.f);
    std::vector<bool> filled(size_t(F), false);
    // A window is 128000 samples, or 200 frames of 640, and starts move by 100 frames. For F = 250
    // this runs S = 0, 100 and 200, although the last one fills no frame.
    for (int S = 0; S < F; S += 100) {
      // Samples past the end of the clip stay zero. The padding has to be in place before
      // normalise, since the mean and the scale are taken over all 128000 values.
      std::vector<float> w(128000, 0.f);
      for (size_t i = 0; i < w.size() && size_t(S) * 640 + i < pcm.size(); ++i)
        w[i] = pcm[size_t(S) * 640 + i];
      normalise(w);
      const std::vector<float> emb =
          run(enc_, {{"input_values", {1, 128000}, &w}}, {"audio_emb"})[0];
      // Later windows skip their first 50 slots. At S = 100 the loop starts at frame 150, finds
      // 150 to 199 already filled by the first window, and so adds frames 200 to 299 at most.
      for (int s = S == 0 ? 0 : 50; s < 200 && S + s < F; ++s) {
        if (filled[size_t(S + s)]) continue;
        filled[size_t(S + s)] = true;
        for (int c = 0; c < 768; ++c) {
          float sum = 0.f;
          // The output is laid out layer, slot, channel, with 200 slots of 768 channels per layer.
          // Layers 4 to 9 make six terms, hence the division by 6.
          for (int l = 4; l <= 9; ++l) sum += emb[(size_t(l) * 200 + size_t(s)) * 768 + size_t(c)];
          feat[size_t(S + s) * 768 + size_t(c)] = sum / 6.f;
        }
      }
    }
    return feat;
  }

  // Root of the sum of squares over the 768 channels of a frame. The cast makes each product a
  // double before it is added. Static, because it needs no session.
  static std::vector<double> energies(const std::vector<float>& feat) {
    std::vector<double> e(feat.size() / 768);
    for (size_t f = 0; f < e.size(); ++f) {
      double sum = 0;
      for (size_t c = 0; c < 768; ++c) sum += double(feat[f * 768 + c]) * feat[f * 768 + c];
      e[f] = std::sqrt(sum);
    }
    return e;
  }

  std::vector<float> deltas(const std::vector<float>& pcm) {
    // Rounds up, so a partial frame counts: 640 samples give 1 frame and 641 give 2.
    const int F = int((pcm.size() + 639) / 640);
    const std::vector<float> feat = features(pcm, F);
    const std::vector<double> e = energies(feat);
    std::vector<float> norm(feat.size());
    std::vector<double> sum(768, 0.0);
    int count = 0;
    for (int f = 0; f < F; ++f) {
      // From frame 7 on, the threshold covers all frames so far, the current one included. The
      // comparison below is strict, so a silent frame is not voiced even against zero, and in a
      // run of equal energies no frame after the sixth is counted.
      const double threshold = f <= 6 ? 0.0 : sortedPercentile(e, size_t(f));
      if (e[size_t(f)] > threshold) {
        for (int c = 0; c < 768; ++c) sum[size_t(c)] += feat[size_t(f) * 768 + size_t(c)];
        ++count;
      }
      // The running mean already includes the current frame if it is voiced, so the first voiced
      // frame becomes exactly zero. Before any voiced frame the sum is zero, and max(count, 1)
      // lets the frame through unchanged instead of dividing by zero.
      for (int c = 0; c < 768; ++c)
        norm[size_t(f) * 768 + size_t(c)] =
            float(feat[size_t(f) * 768 + size_t(c)] - sum[size_t(c)] / std::max(count, 1));
    }
    // The previous output and the hidden state both start at zero. cond holds seven rows of 768,
    // which is 5376 values.
    std::vector<float> out(size_t(F) * 63), prev(63, 0.f), h(384, 0.f), cond(5376);
    const int offs[7] = {-1, 0, 1, 2, 3, 4, 5};
    for (int f = 0; f < F; ++f) {
      for (int k = 0; k < 7; ++k) {
        // Offsets beyond the clip repeat its first or last row: with F = 12, frame 9 takes rows 8,
        // 9, 10, 11, 11, 11, 11.
        const int g = std::min(std::max(f + offs[k], 0), F - 1);
        std::copy(norm.begin() + g * 768, norm.begin() + (g + 1) * 768, cond.begin() + k * 768);
      }
      std::vector<std::vector<float>> o =
          run(dec_, {{"cond", {1, 5376}, &cond}, {"prev", {1, 63}, &prev}, {"h", {1, 1, 384}, &h}},
              {"m", "hn"});
      // Both outputs feed the next step, so frames must be decoded in order. They are replaced
      // only after run has returned, because the input tensors point into these same vectors.
      prev = o[0];
      h = o[1];
      std::copy(prev.begin(), prev.end(), out.begin() + f * 63);
    }
    return out;
  }

 private:
  // `data` is borrowed and must outlive the run. It is not const because CreateTensor takes a
  // mutable pointer.
  struct In {
    const char* name;
    std::vector<int64_t> shape;
    std::vector<float>* data;
  };

  // Brings the window to zero mean and about unit variance. The sums are doubles, to limit
  // rounding over 128000 values. The 1e-7 keeps the scale finite for a silent window, whose values
  // then stay zero.
  static void normalise(std::vector<float>& w) {
    double sum = 0;
    for (float v : w) sum += v;
    const double mean = sum / double(w.size());
    double sq = 0;
    for (float v : w) sq += (v - mean) * (v - mean);
    const float scale = 1.0f / std::sqrt(float(sq / double(w.size())) + 1e-7f);
    for (float& v : w) v = float((v - mean) * double(scale));
  }

  std::vector<std::vector<float>> run(Ort::Session& s, const std::vector<In>& ins,
                                      const std::vector<const char*>& outs) {
    // The tensors wrap the callers' buffers instead of copying them, so nothing may resize an
    // input vector before Run returns.
    const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<Ort::Value> values;
    std::vector<const char*> names;
    for (const In& in : ins) {
      values.push_back(Ort::Value::CreateTensor<float>(mem, in.data->data(), in.data->size(),
                                                       in.shape.data(), in.shape.size()));
      names.push_back(in.name);
    }
    std::vector<Ort::Value> o = s.Run(Ort::RunOptions{nullptr}, names.data(), values.data(),
                                      values.size(), outs.data(), outs.size());
    // Copies each output out of its Ort::Value, which is destroyed on return. Results come in the
    // order of `outs`, so callers index them by position.
    std::vector<std::vector<float>> result;
    for (Ort::Value& v : o) {
      const float* p = v.GetTensorData<float>();
      result.emplace_back(p, p + v.GetTensorTypeAndShapeInfo().GetElementCount());
    }
    return result;
  }

  // env_ must stay declared before the sessions: members are built in declaration order, and both
  // sessions take it in their constructors.
  Ort::Env env_;
  Ort::Session enc_, dec_;
};

// Built on first call and shared by the tests, so the two reference models load once per process.
Reference& reference() {
  static Reference r(fixture("fca_enc.onnx"), fixture("fca_dec.onnx"));
  return r;
}

using FcaOwner = le::own::Fca;

// The caller owns the result, which is null on failure; tests wrap it in FcaOwner and check it
// before use, or call le_fca_last_error for the reason.
le_fca* openFixture(const char* enc = "fca_enc.onnx", const char* dec = "fca_dec.onnx") {
  return le_fca_create(fixture(enc).c_str(), fixture(dec).c_str(), 1);
}

// ---- the engine against the reference ----------------------------------------------------

struct ClipCase {
  const char* name;
  std::vector<float> pcm;
  int windows;  // encoder windows the engine runs
};

// The window counts are those of the engine, which skips windows that fill nothing: 250 frames
// need 2, where the reference runs 3. The lengths cover a single sample, a clip that ends within
// the zero-threshold frames, and clips of several windows.
std::vector<ClipCase> clipCases() {
  std::vector<float> mixed;  // speech, 3 s of silence, speech again: the gate closes and opens
  const std::vector<float>& s = speech();
  // Needs at least 5 s of speech at 16 kHz, that is 80000 samples, or the iterators run past the
  // end.
  mixed.insert(mixed.end(), s.begin(), s.begin() + 16000 * 5);
  mixed.insert(mixed.end(), 16000 * 3, 0.f);
  mixed.insert(mixed.end(), s.begin() + 16000 * 5, s.end());
  return {
      {"one sample", head(speech(), 1), 1},
      {"seven frames less a few samples", head(pauses(), 7 * 640 - 3), 1},
      {"250 frames", head(speech(), 250 * 640), 2},
      {"whole speech clip", speech(), 3},
      {"pauses clip", pauses(), 4},
      {"speech with a silent gap", mixed, 3},
  };
}

TEST(FcaEngine, MatchesTheReferenceWithin1e6) {
  for (const ClipCase& c : clipCases()) {
    SCOPED_TRACE(c.name);
    const int F = int((c.pcm.size() + 639) / 640);
    const std::vector<float> want = reference().deltas(c.pcm);
    FcaOwner fca{openFixture()};
    ASSERT_NE(fca.get(), nullptr) << le_fca_last_error();
    std::vector<float> got(size_t(F) * 63, NAN);
    ASSERT_EQ(le_fca_deltas(fca.get(), c.pcm.data(), int(c.pcm.size()), got.data(), F), F)
        << le_fca_last_error();
    // The tolerance is absolute, so `scale` records the largest expected offset: a model that only
    // gave zeros would pass the first check and fail the second.
    double worst = 0, scale = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      worst = std::max(worst, double(std::fabs(got[i] - want[i])));
      scale = std::max(scale, double(std::fabs(want[i])));
    }
    EXPECT_LE(worst, 1e-6) << "largest offset " << scale;
    EXPECT_GT(scale, 1e-3);  // the offsets are not trivially zero

    // The same through the engine itself, which also says how many windows it encoded.
    le::fca::Engine engine(fixture("fca_enc.onnx").c_str(), fixture("fca_dec.onnx").c_str(), 1);
    // Two engines running the same code on the same input must agree exactly, so this comparison
    // is by bytes, unlike the one against the reference.
    std::vector<float> again(got.size());
    engine.deltas(c.pcm.data(), int64_t(c.pcm.size()), again.data());
    EXPECT_EQ(engine.windowsRun(), c.windows);
    EXPECT_EQ(0, std::memcmp(again.data(), got.data(), got.size() * sizeof(float)));
  }
}

TEST(FcaEngine, CallsAreIndependent) {
  // 260 full frames plus 17 samples make 261 frames, enough for a second window.
  const std::vector<float> pcm = head(pauses(), 260 * 640 + 17);
  const int F = 261;
  FcaOwner fca{openFixture()};
  std::vector<float> a(size_t(F) * 63), b(size_t(F) * 63);
  ASSERT_EQ(le_fca_deltas(fca.get(), pcm.data(), int(pcm.size()), a.data(), F), F);
  // A shorter, different clip goes between the two equal calls. Any window, gate sum or decoder
  // state carried over from it would change the bytes of the second result.
  const std::vector<float> other = head(speech(), 40 * 640);
  std::vector<float> c(40 * 63);
  ASSERT_EQ(le_fca_deltas(fca.get(), other.data(), int(other.size()), c.data(), 40), 40);
  ASSERT_EQ(le_fca_deltas(fca.get(), pcm.data(), int(pcm.size()), b.data(), F), F);
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)));
}

// ---- the steps ---------------------------------------------------------------------------

TEST(FcaWindows, UsefulStartsGiveEveryFrameItsFirstWindow) {
  // The rows sit on both sides of each boundary. A start S above 0 is useful only when S + 100 is
  // below F, since earlier windows already cover the frames before that: 100 is needed at F = 201
  // but not at 200, and 900 is not needed at F = 1000.
  const struct {
    int F;
    std::vector<int> starts;
  } table[] = {{0, {}},
               {1, {0}},
               {200, {0}},
               {201, {0, 100}},
               {250, {0, 100}},
               {300, {0, 100}},
               {301, {0, 100, 200}},
               {1000, {0, 100, 200, 300, 400, 500, 600, 700, 800}}};
  for (const auto& row : table) EXPECT_EQ(le::fca::usefulWindowStarts(row.F), row.starts) << row.F;
}

TEST(FcaWindows, A250FrameClipTakesFrames200To249FromTheWindowAt100) {
  // emb[g][s][c] = 1000 * (S / 100) + s + 0.1 (g - 4), so the layer mean tells the window and
  // the slot (layers 4..9 add 0.25 on average; another set of layers shows in the fraction).
  const int F = 250;
  // Every expected value is at least 0.25, so a row that no window wrote still shows its -1.
  std::vector<float> feat(size_t(F) * 768, -1.f);
  std::vector<uint8_t> filled(F, 0);
  std::vector<float> emb(size_t(12) * 200 * 768);
  for (int S : {0, 100, 200}) {  // every window start below F, as the plain form runs them
    for (int g = 0; g < 12; ++g)
      for (int s = 0; s < 200; ++s)
        std::fill_n(emb.begin() + (size_t(g) * 200 + s) * 768, 768,
                    float(1000 * (S / 100) + s + 0.1 * (g - 4)));
    // `filled` carries over between calls, which is how a later window knows what to leave alone;
    // starts must therefore be passed in rising order.
    le::fca::takeWindow(emb.data(), S, F, feat.data(), filled);
  }
  for (int f = 0; f < F; ++f) {
    const int window = f < 200 ? 0 : 1;
    // Frame 200 is slot 100 of the second window, so it should read 1100.25; had the third window
    // supplied it, the value would be in the 2000s.
    const int slot = f - 100 * window;
    const float want = float(1000 * window + slot) + 0.25f;
    EXPECT_NEAR(feat[size_t(f) * 768], want, 1e-3) << "frame " << f;
    EXPECT_EQ(feat[size_t(f) * 768], feat[size_t(f) * 768 + 767]) << "frame " << f;
  }
  EXPECT_TRUE(std::all_of(filled.begin(), filled.end(), [](uint8_t b) { return b == 1; }));
}

TEST(FcaGate, FramesZeroToSixAreVoicedAgainstThresholdZero) {
  // Row f holds v[f] in every channel. Frames 0..6 count whenever their energy is above 0 (row
  // 2 is silent); frame 7 is below the 20th percentile of frames 0..7 and does not count.
  const std::vector<float> v = {0.01f, 0.02f, 0.f, 0.03f, 0.01f, 0.02f, 0.01f, 0.005f, 5.f, 6.f};
  // Frame 7 in numbers: sorted, the first eight values begin 0, 0.005, 0.01, and p = 1.4 gives
  // 0.005 + 0.4 * 0.005 = 0.007, which is above its 0.005. Energies are these values times the
  // root of 768, so the order is the same.
  const std::vector<int> voiced = {1, 1, 0, 1, 1, 1, 1, 0, 1, 1};
  const int F = int(v.size());
  std::vector<float> feat(size_t(F) * 768);
  for (int f = 0; f < F; ++f) std::fill_n(feat.begin() + f * 768, 768, v[size_t(f)]);
  std::vector<double> e, threshold;
  le::fca::frameEnergies(feat.data(), F, e);
  le::fca::voicedThresholds(e, threshold);
  for (int f = 0; f < 7; ++f) EXPECT_EQ(threshold[size_t(f)], 0.0) << f;
  for (int f = 0; f < F; ++f)
    EXPECT_EQ(e[size_t(f)] > threshold[size_t(f)], voiced[size_t(f)] == 1) << "frame " << f;
  // Overwrites feat in place, so the energies and thresholds must be taken from it beforehand.
  le::fca::subtractVoicedMean(feat.data(), F, e, threshold);
  double sum = 0;
  int count = 0;
  for (int f = 0; f < F; ++f) {
    // The frame joins the mean before it is subtracted. Frame 0 gives 0, frame 1 gives 0.02 -
    // 0.015 = 0.005, and the silent frame 2 gives -0.015, since unvoiced frames are shifted too.
    if (voiced[size_t(f)]) sum += v[size_t(f)], ++count;
    const double want = v[size_t(f)] - sum / std::max(count, 1);
    EXPECT_NEAR(feat[size_t(f) * 768], want, 1e-6) << "frame " << f;
    EXPECT_EQ(feat[size_t(f) * 768], feat[size_t(f) * 768 + 500]);
  }
}

TEST(FcaContext, RowsAreClampedAtBothEnds) {
  const int F = 12;
  std::vector<float> norm(size_t(F) * 768);
  // Each value names its row and channel, as channels stay below 1000, and the largest, 11767, is
  // exact in a float. That allows exact comparison below.
  for (int f = 0; f < F; ++f)
    for (int c = 0; c < 768; ++c) norm[size_t(f) * 768 + c] = float(f * 1000 + c);
  // Context rows of frame f, offsets -1 .. 5.
  const struct {
    int f;
    int rows[7];
  } table[] = {{0, {0, 0, 1, 2, 3, 4, 5}},      {5, {4, 5, 6, 7, 8, 9, 10}},
               {6, {5, 6, 7, 8, 9, 10, 11}},    {7, {6, 7, 8, 9, 10, 11, 11}},
               {9, {8, 9, 10, 11, 11, 11, 11}}, {11, {10, 11, 11, 11, 11, 11, 11}}};
  std::vector<float> cond(5376);
  for (const auto& row : table) {
    le::fca::conditioning(norm.data(), F, row.f, cond.data());
    for (int k = 0; k < 7; ++k)
      for (int c : {0, 1, 767})
        EXPECT_EQ(cond[size_t(k) * 768 + c], float(row.rows[k] * 1000 + c))
            << "frame " << row.f << " block " << k;
  }
  // A one-frame clip sees only its own row.
  le::fca::conditioning(norm.data(), 1, 0, cond.data());
  // The buffer still holds twelve rows, but F is 1, so all seven blocks must come from row 0,
  // whose channel 5 holds 5.
  for (int k = 0; k < 7; ++k) EXPECT_EQ(cond[size_t(k) * 768 + 5], 5.f);
}

// ---- the percentile: the order-statistics form against re-sorting, bit for bit -----------

void expectSameThresholds(const std::vector<double>& e, const char* what) {
  SCOPED_TRACE(what);
  std::vector<double> fast;
  le::fca::voicedThresholds(e, fast);
  ASSERT_EQ(fast.size(), e.size());
  int mismatches = 0;
  for (size_t f = 0; f < e.size(); ++f) {
    // Repeats the rule that frames 0 to 6 have threshold zero, which belongs to voicedThresholds
    // and not to the percentile itself.
    const double want = f <= 6 ? 0.0 : sortedPercentile(e, f);
    // The increment runs only on a mismatch, so every mismatch is counted but only the first five
    // are printed.
    if (bits(fast[f]) != bits(want) && ++mismatches <= 5)
      ADD_FAILURE() << "frame " << f << ": " << fast[f] << " vs " << want;
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(FcaPercentile, EqualsTheResortingFormOnRandomEnergies) {
  // The fixed seed makes failures repeatable. All three random lists draw from this one generator,
  // so reordering the loops changes their data.
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> uni(0.0, 3.0);
  std::exponential_distribution<double> expo(2.0);
  std::vector<double> uniform(3000), ties(3000), heavy(3000), rising(600), falling(600),
      flat(300, 0.75), zeros(50, 0.0);
  for (double& v : uniform) v = uni(rng);
  for (double& v : ties) v = std::floor(uni(rng) * 3.0) / 3.0;  // four distinct values
  for (double& v : heavy) v = expo(rng) * expo(rng);
  // In a rising list each new value goes above all earlier ones, and in the falling list below
  // them, so the position of the percentile is approached from each side in turn.
  for (size_t i = 0; i < rising.size(); ++i) rising[i] = 0.01 * double(i);
  for (size_t i = 0; i < falling.size(); ++i) falling[i] = 10.0 - 0.01 * double(i);
  expectSameThresholds(uniform, "uniform");
  expectSameThresholds(ties, "many ties");
  expectSameThresholds(heavy, "heavy tail");
  expectSameThresholds(rising, "rising");
  expectSameThresholds(falling, "falling");
  expectSameThresholds(flat, "all equal");
  expectSameThresholds(zeros, "all zero");
  expectSameThresholds({0.5}, "one frame");
  expectSameThresholds({}, "no frame");
}

TEST(FcaPercentile, EqualsTheResortingFormOnSpeechEnergies) {
  for (const std::vector<float>* pcm : {&speech(), &pauses()}) {
    const int F = int((pcm->size() + 639) / 640);
    // The energies come from the reference encoder path, so a fault in the engine's own windows
    // cannot hide or cause a mismatch here.
    const std::vector<double> e = Reference::energies(reference().features(*pcm, F));
    expectSameThresholds(e, pcm == &speech() ? "speech.wav" : "pauses.wav");
  }
}

TEST(FcaPercentile, RunningValueAfterEveryPush) {
  le::fca::RunningPercentile pct;
  std::vector<double> seen;
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> pick(0, 20);
  for (int i = 0; i < 500; ++i) {
    // Only 21 values are possible, from 0 to 5 in steps of 0.25, so 500 pushes produce many ties,
    // and all of them are exact in binary.
    const double v = pick(rng) * 0.25;
    pct.push(v);
    seen.push_back(v);
    // Here the percentile is compared from the first push on: with one value p is 0 and the result
    // is that value. The zero threshold of the early frames does not apply.
    ASSERT_EQ(bits(pct.value()), bits(sortedPercentile(seen, seen.size() - 1))) << i;
  }
  pct.clear();
  EXPECT_EQ(pct.size(), 0u);
  // With nothing left from before the clear, the only value pushed is the percentile.
  pct.push(2.0);
  EXPECT_EQ(pct.value(), 2.0);
}

// ---- the C functions -----------------------------------------------------------------------

TEST(FcaC, FrameCountsAndCapacity) {
  FcaOwner fca{openFixture()};
  ASSERT_NE(fca.get(), nullptr);
  const std::vector<float> pcm = head(speech(), 10 * 640 + 1);  // F = 11
  // The 7s mark untouched output. They are restored before each row, so a write beyond the
  // reported frames, or any write on a refused call, is detected.
  std::vector<float> out(11 * 63, 7.f);
  // No samples is a valid, empty request and returns 0, while too little room returns -1 with
  // nothing written. 641 samples need two frames, so a capacity of 1 is refused although one frame
  // would fit.
  const struct {
    const char* name;
    int n;
    int maxFrames;
    int result;
  } table[] = {
      {"n = 0", 0, 11, 0},
      {"n < 0", -640, 11, 0},
      {"maxFrames = F - 1", 10 * 640 + 1, 10, -1},
      {"maxFrames = 0", 641, 0, -1},
      {"n = 1", 1, 1, 1},
      {"maxFrames = F", 10 * 640 + 1, 11, 11},
      {"640 samples", 640, 1, 1},
      {"641 samples", 641, 1, -1},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    std::fill(out.begin(), out.end(), 7.f);
    EXPECT_EQ(le_fca_deltas(fca.get(), pcm.data(), row.n, out.data(), row.maxFrames), row.result);
    // A result of -1 counts as zero frames, so the whole buffer is checked after a failure.
    const int written = std::max(row.result, 0) * 63;
    for (size_t i = size_t(written); i < out.size(); ++i) ASSERT_EQ(out[i], 7.f) << i;
    if (row.result == -1) {
      EXPECT_NE(std::string(le_fca_last_error()).find("maxFrames"), std::string::npos);
    }
  }
}

TEST(FcaC, BadArguments) {
  FcaOwner fca{openFixture()};
  std::vector<float> pcm(640, 0.1f), out(63);
  EXPECT_EQ(le_fca_deltas(nullptr, pcm.data(), 640, out.data(), 1), -1);
  EXPECT_STREQ(le_fca_last_error(), "le_fca_deltas: bad args");
  EXPECT_EQ(le_fca_deltas(fca.get(), nullptr, 640, out.data(), 1), -1);
  EXPECT_STREQ(le_fca_last_error(), "le_fca_deltas: bad args");
  EXPECT_EQ(le_fca_deltas(fca.get(), pcm.data(), 640, nullptr, 1), -1);
  EXPECT_STREQ(le_fca_last_error(), "le_fca_deltas: bad args");
  // No entry point clears the text: a success leaves it in place.
  EXPECT_EQ(le_fca_deltas(fca.get(), pcm.data(), 640, out.data(), 1), 1);
  // The earlier failure text is still there after a successful call, so callers must look at the
  // return value before they read it.
  EXPECT_STREQ(le_fca_last_error(), "le_fca_deltas: bad args");
  le_fca_destroy(nullptr);
}

TEST(FcaC, CreationFailuresNameTheFunction) {
  const struct {
    const char* name;
    std::string enc, dec;
  } table[] = {
      {"missing encoder", fixture("nope.onnx"), fixture("fca_dec.onnx")},
      {"missing decoder", fixture("fca_enc.onnx"), fixture("nope.onnx")},
      {"encoder not a model", fixture("garbage.onnx"), fixture("fca_dec.onnx")},
      {"decoder not a model", fixture("fca_enc.onnx"), fixture("garbage.onnx")},
  };
  // The encoder and the decoder fail in turn, each as a missing file and as a file that is not a
  // model, always with a good partner, so each row has a single cause.
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(le_fca_create(row.enc.c_str(), row.dec.c_str(), 1), nullptr);
    EXPECT_EQ(std::string(le_fca_last_error()).rfind("le_fca_create: ", 0), 0u)
        << le_fca_last_error();
    // The prefix is 15 characters long, so this asks for at least six characters of detail after
    // it.
    EXPECT_GT(std::string(le_fca_last_error()).size(), 20u);
  }
  EXPECT_EQ(le_fca_create(nullptr, fixture("fca_dec.onnx").c_str(), 1), nullptr);
  EXPECT_STREQ(le_fca_last_error(), "le_fca_create: NULL encoderPath/decoderPath");
}

TEST(FcaC, ModelFailuresDuringACall) {
  const struct {
    const char* enc;
    const char* dec;
    std::string text;  // the whole message, or its beginning when it ends in ": "
  } table[] = {
      {"fca_enc_short.onnx", "fca_dec.onnx",
       "le_fca_deltas: encoder: audio_emb is not 12 x 200 x 768 float32"},
      {"fca_enc_nan.onnx", "fca_dec.onnx", "le_fca_deltas: encoder: audio_emb is not finite"},
      {"fca_enc.onnx", "fca_dec_names.onnx", "le_fca_deltas: "},
  };
  // 30 frames fit in one encoder window, so the failure must arise in that first window or in the
  // decoder.
  const std::vector<float> pcm = head(speech(), 30 * 640);
  std::vector<float> out(30 * 63);
  for (const auto& row : table) {
    SCOPED_TRACE(row.dec + std::string(" / ") + row.enc);
    FcaOwner fca{openFixture(row.enc, row.dec)};
    // All these models load; their faults show only when they run, so creation has to succeed for
    // the row to test the call.
    ASSERT_NE(fca.get(), nullptr) << le_fca_last_error();
    EXPECT_EQ(le_fca_deltas(fca.get(), pcm.data(), int(pcm.size()), out.data(), 30), -1);
    const std::string got = le_fca_last_error();
    // A trailing space marks a message that ends in further detail, for which only the beginning
    // and the presence of more text are checked. `text` must not be empty, as back() reads its
    // last character.
    if (row.text.back() == ' ') {
      EXPECT_EQ(got.rfind(row.text, 0), 0u) << got;
      EXPECT_GT(got.size(), row.text.size());
    } else {
      EXPECT_EQ(got, row.text);
    }
  }
}

}  // namespace
