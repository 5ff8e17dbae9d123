// The motion engine on a small generated motion directory whose networks are simple enough
// to predict each stage from the dumped intermediates.
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/le_motion.h"
#include "le/le.hpp"
#include "le/le_motion.h"
#include "test_util.h"

// Checks the motion engine's C API against slow double-precision references. Tests that look
// inside the engine point LE_MOTION_DUMP at a temporary directory, push audio, finish, and read
// the mel, feature, conditioning and code files back, so a stage can be checked from the dump of
// the stage before it. Other tests watch only the calls: how many frames are ready, which driver
// frames they use and which error text remains. The usual order is create, an optional reset or
// eager setting, pushes, finish, pulls; a push after finish is refused until a reset.
extern "C" int le_motion_c_header_ok(void);

namespace {

using le_test::ScopedEnv;
using le_test::TempDir;

// Keypoint indices, not value indices: six of the 21 keypoints, hence 18 of the 63 values in a
// frame.
constexpr int kLip[] = {6, 12, 14, 17, 19, 20};

// Takes a flat index into the 63 values, three per keypoint. Value 20 belongs to keypoint 6 and
// counts as lip; value 21 belongs to keypoint 7 and does not.
bool isLip(int j) {
  for (int k : kLip)
    if (j / 3 == k) return true;
  return false;
}

std::vector<float> readFloats(const std::string& path) {
  const std::string b = le_test::readFile(path);
  // The integer division drops a trailing partial float, so callers that care about the length
  // check size() themselves.
  std::vector<float> v(b.size() / 4);
  std::memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}

void writeFloats(const std::string& path, const std::vector<float>& v) {
  le_test::writeFile(path, std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4));
}

// A copy of the generated fixture that a test may edit.
class MotionDir {
 public:
  // The "/." copies the contents of the fixture into the existing temporary directory instead of
  // nesting the fixture directory inside it.
  MotionDir() { std::system(("cp -r " LE_MOTION_FIXTURE_DIR "/. '" + dir_.path() + "'").c_str()); }
  std::string path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }
  void meta(const std::string& text) { le_test::writeFile(dir_ / "meta.json", text); }
  // Keeps only the first nt driver frames.
  void truncateTo(int nt) {
    // Both files hold one row per driver frame, 328 and 63 floats wide, so they must be cut to the
    // same number of rows.
    for (auto [name, row] : {std::pair<const char*, size_t>{"src_xs_info.bin", 328},
                             std::pair<const char*, size_t>{"xs_target.bin", 63}}) {
      auto v = readFloats(dir_ / name);
      v.resize(row * nt);
      writeFloats(dir_ / name, v);
    }
    // nt and n_src have to change together with the files: creation refuses a directory where the
    // two differ, and it checks the exact float count of each file.
    meta("{\"nt\": " + std::to_string(nt) + ", \"n_src\": " + std::to_string(nt) +
         ", \"n_emo\": 200, \"s_bridge\": 0.8}");
  }

 private:
  TempDir dir_;
};

using Engine = le::own::Motion;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. Callers must test
// the returned engine before using it.
Engine open(const std::string& dir, const char* ep = nullptr) {
  Engine m(le_motion_create(dir.c_str(), 1, ep));
  EXPECT_TRUE(m) << le_motion_last_error();
  return m;
}

// Speech-like audio: bursts of harmonics with pauses, deterministic.
std::vector<float> speechLike(size_t n, unsigned seed = 3) {
  // The generator is seeded afresh on each call and draws one noise value per sample, so a shorter
  // clip with the same seed is a prefix of a longer one.
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.f, 0.01f);
  std::vector<float> a(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = i / 16000.0;
    // The negative half of the 1.3 Hz sine is cut to zero, which leaves stretches of about 0.38 s
    // holding nothing but the faint noise.
    const double env = std::max(0.0, std::sin(2 * M_PI * 1.3 * t));
    a[i] = static_cast<float>(
               env * (0.3 * std::sin(2 * M_PI * 180 * t) + 0.2 * std::sin(2 * M_PI * 720 * t))) +
           noise(rng);
  }
  return a;
}

// Frames in the order they were pulled: one driver index per frame in src, 63 values per frame in
// base and in kp.
struct Pulled {
  std::vector<int> src;
  std::vector<float> base, kp;
  int n() const { return static_cast<int>(src.size()); }
};

// Pulls everything ready, `step` frames per call.
void pullAll(le_motion* m, Pulled& out, int step = 7) {
  std::vector<int> s(step);
  std::vector<float> b(63 * step), k(63 * step);
  for (;;) {
    // The step is only the capacity of the buffers. The last call usually returns fewer frames, so
    // the inserts below copy just the part that was filled.
    const int got = le_motion_pull(m, s.data(), b.data(), k.data(), step);
    // Zero means either nothing ready or a failed call; tests that need to tell them apart look at
    // le_motion_last_error().
    if (got == 0) break;
    out.src.insert(out.src.end(), s.begin(), s.begin() + got);
    out.base.insert(out.base.end(), b.begin(), b.begin() + 63 * got);
    out.kp.insert(out.kp.end(), k.begin(), k.begin() + 63 * got);
  }
}

// ------------------------------------------------------------------ double references

std::vector<std::complex<double>> dft(const std::vector<double>& x) {
  const size_t n = x.size();
  std::vector<std::complex<double>> out(n);
  for (size_t k = 0; k < n; ++k) {
    std::complex<double> s = 0;
    // Reducing k * t modulo n keeps the angle within one turn, so large products do not cost
    // precision in the sine and cosine.
    for (size_t t = 0; t < n; ++t) s += x[t] * std::polar(1.0, -2 * M_PI * double(k * t % n) / n);
    out[k] = s;
  }
  return out;
}

// log-mel of 6480 samples, 80 x 21 band-major.
std::vector<double> refLogMel(const std::vector<float>& x, const std::vector<float>& win,
                              const std::vector<float>& binmat) {
  // Mirrors 256 samples at each end without repeating the edge sample: p[255] is x[1], p[0] is
  // x[256], and p[6736] is x[6478].
  std::vector<double> p(6480 + 512);
  for (int i = 0; i < 6480; ++i) p[256 + i] = x[i];
  for (int i = 1; i <= 256; ++i) {
    p[256 - i] = x[i];
    p[256 + 6479 + i] = x[6479 - i];
  }
  std::vector<double> mel(80 * 21);
  // Frames are 320 samples apart and 512 long. The last starts at 6400 and ends at 6912, inside
  // the 6992 padded samples.
  for (int t = 0; t < 21; ++t) {
    std::vector<double> fr(512);
    for (int i = 0; i < 512; ++i) fr[i] = p[320 * t + i] * win[i];
    const auto X = dft(fr);
    for (int b = 0; b < 80; ++b) {
      double s = 0;
      // Sums magnitudes, not powers, over the 257 bins from zero to half the sample rate. The
      // matrix is stored bin by bin, 80 bands to a bin.
      for (int k = 0; k < 257; ++k) s += std::abs(X[k]) * binmat[k * 80 + b];
      // The small constant keeps the logarithm finite for a silent frame.
      mel[b * 21 + t] = std::log(s + 1e-8);
    }
  }
  return mel;
}

// The chunked codes of the fixture's lmdm (pred = kp + row[1024] + 0.1 row[0] on the lips)
// from the conditioning rows, then the final smoothing and clamp.
std::vector<double> refFinal(const std::vector<float>& rows, int total,
                             const std::vector<double>& init, const std::vector<float>& vmm) {
  // Chunks are 80 frames long and start every 70, so neighbours share ten. For a total of 100,
  // chunk 0 covers frames 0 to 79 and chunk 1 frames 70 to 149; the 150 codes are cut to 100 at
  // the end.
  std::vector<double> codes;
  std::vector<double> kp = init;
  // Three-frame moving average over the first 202 dimensions; the 63 expression values are left
  // alone. It reads from a copy, so a frame already averaged does not feed into its neighbour, and
  // at either end of the codes it averages two frames instead of three.
  auto smooth = [](std::vector<double>& c, int count, int from, int to) {
    const std::vector<double> copy = c;
    for (int f = std::max(from, 0); f <= std::min(to, count - 1); ++f)
      for (int d = 0; d < 202; ++d) {
        const int a = std::max(f - 1, 0), b = std::min(f + 1, count - 1);
        double s = 0;
        for (int g = a; g <= b; ++g) s += copy[g * 265 + d];
        c[f * 265 + d] = s / (b - a + 1);
      }
  };
  for (int c = 0; 70 * c < total; ++c) {
    std::vector<double> pred(80 * 265);
    for (int i = 0; i < 80; ++i) {
      // A chunk that runs past the clip repeats the last row. With 100 rows, chunk 1 uses row 99
      // for every frame from its 30th on.
      const float* row = rows.data() + std::min(70 * c + i, total - 1) * 1103;
      for (int d = 0; d < 265; ++d)
        pred[i * 265 + d] = kp[d] + row[1024] + (d >= 202 && isLip(d - 202) ? 0.1 * row[0] : 0);
    }
    const int n = static_cast<int>(codes.size() / 265);
    if (n == 0) {
      codes = pred;
      smooth(codes, 80, 0, 79);
    } else {
      // The old codes fade out over the shared ten frames: the first keeps the old value entirely,
      // the last takes 90 % of the new one.
      for (int i = 0; i < 10; ++i)
        for (int d = 0; d < 265; ++d)
          codes[(n - 10 + i) * 265 + d] =
              (1 - i / 10.0) * codes[(n - 10 + i) * 265 + d] + i / 10.0 * pred[i * 265 + d];
      codes.insert(codes.end(), pred.begin() + 10 * 265, pred.end());
      // Smooths the ten blended frames and the first purely new one. With n = 80 these are frames
      // 70 to 80.
      smooth(codes, n + 70, n - 10, n);
    }
    const int m = static_cast<int>(codes.size() / 265);
    // The next chunk starts from the frame just before its first row: after 80 codes it begins at
    // frame 70 and takes frame 69. Only the first 202 values carry over; the expression goes back
    // to the initial one for each chunk.
    kp = init;
    for (int d = 0; d < 202; ++d) kp[d] = codes[(m - 11) * 265 + d];
  }
  // The cut comes before the last smoothing, so the clip's final frame is averaged only with the
  // frame before it and not with codes beyond the end.
  codes.resize(total * 265);
  smooth(codes, total, 0, total - 1);
  // Clamps last, after smoothing, on all 265 dimensions. vmm holds the 265 minima first and then
  // the 265 maxima.
  for (int f = 0; f < total; ++f)
    for (int d = 0; d < 265; ++d)
      codes[f * 265 + d] =
          std::min<double>(std::max<double>(codes[f * 265 + d], vmm[d]), vmm[265 + d]);
  return codes;
}

// Repacks a 328-float source row into the 265-float code: scale less one, three groups of 66 angle
// bins, three translation values, then the 63 expression values. The order differs from the source
// row, where expression comes first. The canonical keypoints at 63 to 125 are not part of the
// code.
std::vector<double> initCode(const std::vector<float>& ch) {
  std::vector<double> c(265);
  c[0] = ch[258] - 1.0;
  for (int i = 0; i < 66; ++i) {
    c[1 + i] = ch[126 + i];
    c[67 + i] = ch[262 + i];
    c[133 + i] = ch[192 + i];
  }
  for (int i = 0; i < 3; ++i) c[199 + i] = ch[259 + i];
  for (int i = 0; i < 63; ++i) c[202 + i] = ch[i];
  return c;
}

// ----------------------------------------------------------------------------- spectrum

TEST(MotionStft, FftMatchesDirectDft) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.f, 1.f);
  // A window of ones and a zero matrix are enough here, since the result is compared with a plain
  // DFT of re and im.
  le::motion::Stft stft(std::vector<float>(512, 1.f), std::vector<float>(257 * 80, 0.f));
  for (int c = 0; c < 3; ++c) {
    std::vector<float> re(512), im(512);
    std::vector<double> xr(512);
    for (int i = 0; i < 512; ++i) {
      // Case 0 is real noise, case 1 a pure cosine that falls exactly on bins 37 and 475, and case
      // 2 noise in both the real and imaginary parts.
      re[i] = c == 1 ? static_cast<float>(std::cos(2 * M_PI * 37 * i / 512.0)) : u(rng);
      im[i] = c == 2 ? u(rng) : 0.f;
      xr[i] = re[i];
    }
    std::vector<double> xi(im.begin(), im.end());
    std::vector<std::complex<double>> ref(512);
    const auto R = dft(xr), I = dft(xi);
    double peak = 0;
    for (int k = 0; k < 512; ++k) {
      // The reference DFT takes real input only, so the complex case is put together by linearity:
      // DFT(x + iy) = DFT(x) + i DFT(y).
      ref[k] = R[k] + std::complex<double>(0, 1) * I[k];
      peak = std::max(peak, std::abs(ref[k]));
    }
    // Transforms in place, so the references above had to be computed from the buffers first.
    stft.fft(re.data(), im.data());
    for (int k = 0; k < 512; ++k) {
      // The tolerance follows the largest bin because single-precision rounding scales with it; in
      // the cosine case most bins are close to zero and a per-bin relative limit would fail.
      ASSERT_NEAR(re[k], ref[k].real(), 1e-4 * peak) << "case " << c << " bin " << k;
      ASSERT_NEAR(im[k], ref[k].imag(), 1e-4 * peak) << "case " << c << " bin " << k;
    }
  }
}

TEST(MotionStft, LogMelMatchesDirectDft) {
  const auto win = readFloats(LE_MOTION_FIXTURE_DIR "/hubert_stft_window.bin");
  const auto binmat = readFloats(LE_MOTION_FIXTURE_DIR "/hubert_stft_binmat.bin");
  le::motion::Stft stft(win, binmat);
  const auto speech = speechLike(40000);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  // The third case has a different constant level at each end, 0.9 and -0.7, each longer than the
  // 256 mirrored samples. Padding taken from the wrong end would change the outer frames.
  struct Case {
    const char* name;
    std::function<float(int)> sample;
  } cases[] = {
      {"noise", [&](int) { return u(rng); }},
      {"speech", [&](int i) { return speech[10000 + i]; }},
      {"edges differ",
       [&](int i) { return i < 300 ? 0.9f : (i > 6000 ? -0.7f : 0.01f * (i % 7)); }},
  };
  for (auto& c : cases) {
    std::vector<float> x(6480);
    for (int i = 0; i < 6480; ++i) x[i] = c.sample(i);
    std::vector<float> mel(80 * 21);
    stft.logMel(x.data(), mel.data());
    const auto ref = refLogMel(x, win, binmat);
    for (int i = 0; i < 80 * 21; ++i)
      ASSERT_NEAR(mel[i], ref[i], 1e-4 * std::max(1.0, std::abs(ref[i]))) << c.name << " " << i;
  }
}

TEST(MotionStft, GatherTakesItsSamplesZeroOutsideTheAudio) {
  std::vector<float> audio(10000);
  // Values start at 1, so a genuine sample can never be mistaken for zero padding.
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i + 1);
  struct Case {
    int w;
    // Window w starts at 640 w - 2000. Window 0 opens with 2000 zeros, window 5 lies wholly
    // inside, and window 10 spans 4400 to 10879 and so ends with 880 zeros. The last case passes a
    // length shorter than the buffer, so reading past n would bring in non-zero values.
    size_t n;
  } cases[] = {{0, 10000}, {5, 10000}, {10, 10000}, {15, 10000}, {5, 3000}};
  std::vector<float> out(6480);
  for (const auto& c : cases) {
    le::motion::Stft::gather(audio.data(), c.n, c.w, out.data());
    for (int i = 0; i < 6480; ++i) {
      const long idx = 640L * c.w - 2000 + i;
      const float want = idx >= 0 && idx < static_cast<long>(c.n) ? audio[idx] : 0.f;
      ASSERT_EQ(out[i], want) << "w " << c.w << " n " << c.n << " i " << i;
    }
  }
}

// ---------------------------------------------------------------------- conditioning

TEST(MotionEngine, WindowsBuildTheConditioningRows) {
  MotionDir dir;
  TempDir dump;
  ScopedEnv env("LE_MOTION_DUMP", dump.path().c_str());
  Engine m = open(dir.path());
  ASSERT_TRUE(m);
  // 63700 samples are 99 whole frames of 640 and 340 left over; the remainder counts as a frame.
  const auto audio = speechLike(64000 - 300);  // 100 frames, the last one partial
  ASSERT_EQ(le_motion_push(m.get(), audio.data(), static_cast<int>(audio.size())), 1);
  le_motion_finish(m.get());
  ASSERT_EQ(le_motion_total(m.get()), 100);

  // mel0 is the log-mel of window 0, which starts 2000 samples before the audio.
  std::vector<float> x(6480);
  le::motion::Stft::gather(audio.data(), audio.size(), 0, x.data());
  const auto refMel = refLogMel(x, readFloats(dir / "hubert_stft_window.bin"),
                                readFloats(dir / "hubert_stft_binmat.bin"));
  const auto mel = readFloats(dump / "mel0.bin");
  ASSERT_EQ(mel.size(), 1680u);
  for (int i = 0; i < 1680; ++i)
    ASSERT_NEAR(mel[i], refMel[i], 1e-4 * std::max(1.0, std::abs(refMel[i])));

  // feat0 de-normalises the student's output (feat[f][d] = mel[d mod 80][f]).
  const auto fmean = readFloats(dir / "hubert_fmean.bin"),
             fstd = readFloats(dir / "hubert_fstd.bin");
  const auto feat = readFloats(dump / "feat0.bin");
  ASSERT_EQ(feat.size(), 20u * 1024);
  // The mel has 21 frames but the features only 20, so mel frame 20 does not appear in this check.
  for (int f = 0; f < 20; ++f)
    for (int d = 0; d < 1024; ++d)
      ASSERT_FLOAT_EQ(feat[f * 1024 + d], mel[(d % 80) * 21 + f] * fstd[d] + fmean[d]);

  // Rows: cut to the clip's frames; features of frame i = mean of feature frames 6+2i, 7+2i;
  // then the emotion row of the frame and the constants.
  const auto cond = readFloats(dump / "cond.bin");
  ASSERT_EQ(cond.size(), 100u * 1103);
  const auto emo = readFloats(dir / "emo.bin"), eyeOpen = readFloats(dir / "ch_eye_open.bin");
  const auto eyeBall = readFloats(dir / "ch_eye_ball.bin"), sc = readFloats(dir / "ch_sc.bin");
  // Window 0 supplies the first five rows; row 4, for example, is the mean of feature frames 14
  // and 15.
  for (int i = 0; i < 5; ++i)
    for (int d = 0; d < 1024; ++d)
      ASSERT_FLOAT_EQ(cond[i * 1103 + d],
                      0.5f * (feat[(6 + 2 * i) * 1024 + d] + feat[(7 + 2 * i) * 1024 + d]));
  // A row is 1024 features, 8 emotion, 2 eye-open, 6 eye-ball and 63 further constants, 1103 in
  // all. The emotion rows repeat after 200 frames, which this clip does not reach.
  for (int f = 0; f < 100; ++f) {
    const float* r = cond.data() + f * 1103;
    for (int j = 0; j < 8; ++j) ASSERT_EQ(r[1024 + j], emo[(f % 200) * 8 + j]);
    for (int j = 0; j < 2; ++j) ASSERT_EQ(r[1032 + j], eyeOpen[j]);
    for (int j = 0; j < 6; ++j) ASSERT_EQ(r[1034 + j], eyeBall[j]);
    for (int j = 0; j < 63; ++j) ASSERT_EQ(r[1040 + j], sc[j]);
  }
}

// ----------------------------------------------------------------------- chunks, final

TEST(MotionEngine, HundredFrameClipCrossFadesTwoChunksAndHandsOutEveryFrame) {
  MotionDir dir;
  TempDir dump;
  ScopedEnv env("LE_MOTION_DUMP", dump.path().c_str());
  Engine m = open(dir.path());
  ASSERT_TRUE(m);
  const auto audio = speechLike(64000);
  ASSERT_EQ(le_motion_push(m.get(), audio.data(), 64000), 1);
  // The total stays at -1 until finish, because more audio could still arrive.
  EXPECT_EQ(le_motion_total(m.get()), -1);
  le_motion_finish(m.get());
  EXPECT_EQ(le_motion_total(m.get()), 100);
  EXPECT_EQ(le_motion_avail(m.get()), 100);

  const auto cond = readFloats(dump / "cond.bin");
  // The reference starts from the dumped rows rather than from the audio, so a difference here
  // points at the chunking, smoothing or clamping and not at the conditioning.
  const auto ref = refFinal(cond, 100, initCode(readFloats(dir / "ch_xs_info.bin")),
                            readFloats(dir / "v_min_max.bin"));
  const auto fin = readFloats(dump / "final.bin");
  ASSERT_EQ(fin.size(), 100u * 265);
  for (size_t i = 0; i < fin.size(); ++i)
    ASSERT_NEAR(fin[i], ref[i], 1e-4 * std::max(1.0, std::abs(ref[i]))) << "frame " << i / 265;
  // The clamp bites on dimension 3 in the later frames.
  const float hi = readFloats(dir / "v_min_max.bin")[265 + 3];
  // Compared exactly, since a clamped value is the bound itself and not a rounded result.
  EXPECT_EQ(fin[99 * 265 + 3], hi);
  Pulled p;
  pullAll(m.get(), p);
  EXPECT_EQ(p.n(), 100);
  EXPECT_EQ(le_motion_avail(m.get()), 0);
  float b[63], k[63];
  // A null src is accepted. With nothing left, the call returns 0 and leaves the error empty,
  // which is how a drained engine differs from a refused call.
  EXPECT_EQ(le_motion_pull(m.get(), nullptr, b, k, 1), 0);
  EXPECT_STREQ(le_motion_last_error(), "");
}

TEST(MotionEngine, NoFrameBeforeEightyRowsThenSixtyNine) {
  MotionDir dir;
  Engine m = open(dir.path());
  ASSERT_TRUE(m);
  const auto audio = speechLike(60000);
  // Window 75 (rows 75..79) needs 640 * 75 + 4480 = 52480 samples.
  int pushed = 0;
  // Stops at 51840 samples, 81 pushes of 640. The next push adds 639 to reach 52479, one short of
  // what window 75 needs, and the single sample after that completes it.
  while (pushed + 640 < 52479) {
    ASSERT_EQ(le_motion_push(m.get(), audio.data() + pushed, 640), 1);
    pushed += 640;
    ASSERT_EQ(le_motion_avail(m.get()), 0) << pushed;
  }
  ASSERT_EQ(le_motion_push(m.get(), audio.data() + pushed, 52479 - pushed), 1);
  EXPECT_EQ(le_motion_avail(m.get()), 0);
  ASSERT_EQ(le_motion_push(m.get(), audio.data() + 52479, 1), 1);
  // 80 rows give 80 codes, but the last ten will still be blended with the next chunk, and frame
  // 69 is smoothed with frame 70, which can change too. That leaves frames 0 to 68.
  EXPECT_EQ(le_motion_avail(m.get()), 69);
  Pulled p;
  pullAll(m.get(), p, 100);
  EXPECT_EQ(p.n(), 69);
  EXPECT_EQ(le_motion_avail(m.get()), 0);
}

// ------------------------------------------------------------------------ driver walk

TEST(MotionEngine, DriverWalks) {
  // Without loop the walk turns round at the ends and does not repeat the end frame; with loop it
  // wraps. A start outside the range is moved to the nearest end, so 7 becomes 2 and -4 becomes 0,
  // and only the sign of dir counts, so -5 steps by -1.
  struct Case {
    int nt, start, dir, loop;
    std::vector<int> want;
  } cases[] = {
      {3, 0, 1, 0, {0, 1, 2, 1, 0, 1, 2, 1, 0}},
      {3, 2, -1, 0, {2, 1, 0, 1, 2, 1, 0}},
      {3, 7, 1, 0, {2, 1, 0, 1, 2}},
      {3, 0, 1, 1, {0, 1, 2, 0, 1, 2, 0}},
      {3, 0, -5, 1, {0, 2, 1, 0, 2, 1}},
      {3, -4, 1, 0, {0, 1, 2, 1}},
      {2, 0, 1, 0, {0, 1, 0, 1, 0}},
      {1, 0, 1, 0, {0, 0, 0, 0, 0, 0}},
      {1, 0, -1, 1, {0, 0, 0, 0}},
  };
  // One second gives 25 frames, more than the nine that the longest expected walk needs.
  const auto audio = speechLike(16000);
  for (const auto& c : cases) {
    MotionDir dir;
    if (c.nt != 3) dir.truncateTo(c.nt);
    Engine m = open(dir.path());
    ASSERT_TRUE(m);
    EXPECT_EQ(le_motion_nt(m.get()), c.nt);
    le_motion_reset(m.get(), c.start, c.dir, c.loop);
    ASSERT_EQ(le_motion_push(m.get(), audio.data(), 16000), 1);
    le_motion_finish(m.get());
    // Filled with -1, which is not a driver index, so an entry left unwritten shows up in the
    // comparison.
    std::vector<int> src(c.want.size(), -1);
    std::vector<float> b(63 * c.want.size()), k(63 * c.want.size());
    ASSERT_EQ(le_motion_pull(m.get(), src.data(), b.data(), k.data(), static_cast<int>(src.size())),
              static_cast<int>(src.size()));
    EXPECT_EQ(src, c.want) << "nt " << c.nt << " start " << c.start << " dir " << c.dir << " loop "
                           << c.loop;
  }
}

// -------------------------------------------------------------------------- keypoints

double bin66(const float* l) {
  // Softmax-weighted mean bin, three degrees per bin, centred on zero: equal weights give a mean
  // of 32.5 and thus 0 degrees, while all the weight on bin 40 gives 22.5. Subtracting the maximum
  // keeps exp() from overflowing and cancels in the quotient.
  double mx = l[0], s = 0, a = 0;
  for (int i = 1; i < 66; ++i) mx = std::max<double>(mx, l[i]);
  for (int i = 0; i < 66; ++i) {
    s += std::exp(l[i] - mx);
    a += std::exp(l[i] - mx) * i;
  }
  return 3 * a / s - 97.5;
}

TEST(MotionEngine, OnlyTheLipsMoveAndTheSourceKeypointsFollowTheDriverPose) {
  MotionDir dir;
  TempDir dump;
  ScopedEnv env("LE_MOTION_DUMP", dump.path().c_str());
  Engine m = open(dir.path());
  ASSERT_TRUE(m);
  const auto audio = speechLike(48000);
  le_motion_push(m.get(), audio.data(), 48000);
  le_motion_finish(m.get());
  Pulled p;
  pullAll(m.get(), p);
  ASSERT_EQ(p.n(), 75);

  const auto src = readFloats(dir / "src_xs_info.bin"), ch = readFloats(dir / "ch_xs_info.bin");
  const auto target = readFloats(dir / "xs_target.bin"), fin = readFloats(dump / "final.bin");
  const auto xsla = readFloats(dump / "xsla.bin");
  ASSERT_EQ(xsla.size(), 75u * 63);
  // Lip movement is measured from this frame, so in frame 0 the difference is zero and the lips
  // stay at the base position.
  const float* ref = fin.data() + 202;  // the first frame's expression
  double lipMotion = 0;
  for (int f = 0; f < p.n(); ++f) {
    // The driver frame, not the output frame, selects the source row and the target row.
    const int s = p.src[f];
    const float* R = src.data() + s * 328;
    const float* base = p.base.data() + f * 63;
    const float* kp = p.kp.data() + f * 63;
    // x_s: the canonical keypoints rotated by the driver frame's pose, plus its expression,
    // scaled and translated.
    const double P = bin66(R + 126) * M_PI / 180, Y = bin66(R + 262) * M_PI / 180,
                 Rr = bin66(R + 192) * M_PI / 180;
    const double cp = cos(P), sp = sin(P), cy = cos(Y), sy = sin(Y), cr = cos(Rr), sr = sin(Rr);
    const double M[3][3] = {{cy * cr, cy * sr, -sy},
                            {sp * sy * cr - cp * sr, cp * cr + sp * sy * sr, sp * cy},
                            {cp * sy * cr + sp * sr, cp * sy * sr - sp * cr, cp * cy}};
    for (int k = 0; k < 21; ++k)
      for (int j = 0; j < 3; ++j) {
        // The keypoint is a row vector multiplied by M from the left, so each output axis takes a
        // column of M. Translation is added to x and y only.
        const double v = (R[63 + 3 * k] * M[0][j] + R[64 + 3 * k] * M[1][j] +
                          R[65 + 3 * k] * M[2][j] + R[3 * k + j]) *
                             R[258] +
                         (j < 2 ? R[259 + j] : 0.0);
        ASSERT_NEAR(xsla[f * 63 + 3 * k + j], v, 1e-5) << "frame " << f << " kp " << k;
      }
    for (int j = 0; j < 63; ++j) {
      ASSERT_EQ(base[j], target[s * 63 + j]);
      if (!isLip(j)) {
        // Exact equality: without a delta_pitch, values outside the lips must pass through
        // untouched and not merely come close.
        ASSERT_EQ(kp[j], base[j]) << "frame " << f << " value " << j;
      } else {
        // kp - base = s_bridge * 1.25 * (x_d - x_s), x_d - x_s = ratio * (code - ref) * scale.
        const double want =
            0.8 * 1.25 * (ch[258] / src[258]) * (fin[f * 265 + 202 + j] - ref[j]) * R[258];
        ASSERT_NEAR(kp[j] - base[j], want, 1e-4) << "frame " << f << " value " << j;
        lipMotion += std::abs(want);
      }
    }
  }
  // Guards against an empty success: if the codes never moved the lips, the comparisons above
  // would still pass.
  EXPECT_GT(lipMotion, 1.0);
}

TEST(MotionEngine, DeltaPitchIsOptionalAndTurnsTheDrivingPose) {
  const auto audio = speechLike(32000);
  // If creation fails, run returns an empty Pulled, which the frame counts below turn into a
  // failure.
  auto run = [&](const std::string& meta) {
    MotionDir dir;
    dir.meta(meta);
    Engine m = open(dir.path());
    Pulled p;
    if (!m) return p;
    le_motion_push(m.get(), audio.data(), 32000);
    le_motion_finish(m.get());
    pullAll(m.get(), p);
    return p;
  };
  const Pulled without = run(R"({"nt": 3, "n_src": 3, "n_emo": 200, "s_bridge": 0.8})");
  const Pulled zero =
      run(R"({"nt": 3, "n_src": 3, "n_emo": 200, "s_bridge": 0.8, "delta_pitch": 0})");
  const Pulled tilted =
      run(R"({"nt": 3, "n_src": 3, "n_emo": 200, "s_bridge": 0.8, "delta_pitch": 10.0})");
  ASSERT_EQ(without.n(), 50);
  EXPECT_EQ(without.kp, zero.kp);
  ASSERT_EQ(tilted.n(), 50);
  // Each frame has 45 values outside the lips. The test asks for more than 1500 of the 2250 to
  // move, since some may shift by less than the threshold.
  int moved = 0;
  for (int f = 0; f < 50; ++f)
    for (int j = 0; j < 63; ++j)
      if (!isLip(j) && std::abs(tilted.kp[f * 63 + j] - tilted.base[f * 63 + j]) > 1e-3) ++moved;
  EXPECT_GT(moved, 50 * 30);
}

// ------------------------------------------------------------------------------ eager

// Pushes 40 ms at a time and pulls what is ready after each push; returns the push index of
// the first ready frame and the frames pulled in all.
struct EagerRun {
  // Stays at -1 if no frame becomes ready before finish.
  int firstReady = -1;
  int pulled = 0;
  int total = 0;
  std::vector<float> finalCodes;
};

EagerRun streamRun(const std::string& dirPath, int eager, const std::vector<float>& audio) {
  // Each run has its own dump directory, so final.bin cannot come from an earlier run.
  TempDir dump;
  ScopedEnv env("LE_MOTION_DUMP", dump.path().c_str());
  EagerRun r;
  Engine m = open(dirPath);
  if (!m) return r;
  le_motion_set_eager(m.get(), eager);
  Pulled p;
  for (size_t at = 0, i = 0; at < audio.size(); at += 640, ++i) {
    const int n = static_cast<int>(std::min<size_t>(640, audio.size() - at));
    EXPECT_EQ(le_motion_push(m.get(), audio.data() + at, n), 1);
    // Must be read before the pull, which empties the queue.
    if (le_motion_avail(m.get()) > 0 && r.firstReady < 0) r.firstReady = static_cast<int>(i);
    pullAll(m.get(), p, 3);
  }
  le_motion_finish(m.get());
  pullAll(m.get(), p, 3);
  r.pulled = p.n();
  r.total = le_motion_total(m.get());
  r.finalCodes = readFloats(dump / "final.bin");
  return r;
}

TEST(MotionEngine, EagerModeHandsOutFramesEarlierAndEndsAlike) {
  MotionDir dir;
  // 163 full frames and 100 samples more, which makes 164 frames and ends the stream with a short
  // push.
  const auto audio = speechLike(640 * 163 + 100);
  const EagerRun off = streamRun(dir.path(), 0, audio);
  // Push index 81 is the 82nd push, which brings the audio to 52480 samples, exactly the end of
  // window 75.
  EXPECT_EQ(off.firstReady, 81);  // 82 frames of audio give the 80 rows
  EXPECT_EQ(off.total, 164);
  EXPECT_EQ(off.pulled, 164);
  for (int eager : {2, 5, -1}) {
    const EagerRun on = streamRun(dir.path(), eager, audio);
    EXPECT_GE(on.firstReady, 0) << eager;
    EXPECT_LT(on.firstReady, off.firstReady) << eager;
    EXPECT_EQ(on.total, off.total) << eager;
    EXPECT_EQ(on.pulled, off.pulled) << eager;
    // The speculative passes leave no trace in the motion built from the whole clip.
    EXPECT_EQ(on.finalCodes, off.finalCodes) << eager;
  }
}

// ------------------------------------------------------------------------- refusals

TEST(MotionEngine, MetaRefusals) {
  struct Case {
    // A missing key is reported as missing, while a key without a value or a count of zero is
    // reported as bad. The zero nt case sets n_src to zero as well, so that it does not fail as a
    // mismatch instead.
    const char* meta;
    const char* error;
  } cases[] = {
      {R"({"nt": 3, "n_src": 3, "n_emo": 200})", "le_motion_create: meta.json: missing s_bridge"},
      {R"({"n_src": 3, "n_emo": 200, "s_bridge": 1})", "le_motion_create: meta.json: missing nt"},
      {R"({"nt": 3, "n_emo": 200, "s_bridge": 1})", "le_motion_create: meta.json: missing n_src"},
      {R"({"nt": 3, "n_src": 3, "s_bridge": 1})", "le_motion_create: meta.json: missing n_emo"},
      {R"({"n_src": 3, "n_emo": 200, "s_bridge": 1, "nt"})", "le_motion_create: meta.json: bad nt"},
      {R"({"nt": 3, "n_src": 3, "n_emo": 200, "s_bridge": 1, "delta_pitch"})",
       "le_motion_create: meta.json: bad delta_pitch"},
      {R"({"nt": 3, "n_src": 2, "n_emo": 200, "s_bridge": 1})",
       "le_motion_create: le_motion: n_src != nt unsupported"},
      {R"({"nt": 0, "n_src": 0, "n_emo": 200, "s_bridge": 1})",
       "le_motion_create: meta.json: bad nt"},
      {R"({"nt": 3, "n_src": 3, "n_emo": 0, "s_bridge": 1})",
       "le_motion_create: meta.json: bad n_emo"},
  };
  for (const auto& c : cases) {
    MotionDir dir;
    dir.meta(c.meta);
    EXPECT_EQ(le_motion_create(dir.path().c_str(), 1, ""), nullptr) << c.meta;
    EXPECT_STREQ(le_motion_last_error(), c.error) << c.meta;
  }
}

TEST(MotionEngine, EveryFileMustHoldItsExactCount) {
  struct Case {
    const char* file;
    // Counts follow from the layouts: 20560 is 257 bins by 80 bands, 1600 is 200 emotion rows of
    // 8, 530 is two rows of 265, and 984 and 189 are three driver frames of 328 and 63.
    size_t count;
  } cases[] = {
      {"hubert_stft_window.bin", 512},
      {"hubert_stft_binmat.bin", 20560},
      {"hubert_fmean.bin", 1024},
      {"hubert_fstd.bin", 1024},
      {"emo.bin", 1600},
      {"ch_xs_info.bin", 328},
      {"ch_sc.bin", 63},
      {"ch_eye_open.bin", 2},
      {"ch_eye_ball.bin", 6},
      {"v_min_max.bin", 530},
      {"src_xs_info.bin", 984},
      {"xs_target.bin", 189},
  };
  for (const auto& c : cases) {
    // One float short and one too many, since a check for a minimum size alone would let the
    // longer file through.
    for (long delta : {-1L, 1L}) {
      MotionDir dir;
      writeFloats(dir / c.file, std::vector<float>(c.count + delta, 0.f));
      EXPECT_EQ(le_motion_create(dir.path().c_str(), 1, ""), nullptr) << c.file;
      EXPECT_EQ(le_motion_last_error(), "le_motion_create: " + (dir / c.file) + ": " +
                                            std::to_string(c.count + delta) + " floats, expected " +
                                            std::to_string(c.count));
    }
    MotionDir dir;
    std::remove((dir / c.file).c_str());
    EXPECT_EQ(le_motion_create(dir.path().c_str(), 1, ""), nullptr) << c.file;
    EXPECT_EQ(le_motion_last_error(), "le_motion_create: cannot open " + (dir / c.file));
  }
  // The target keypoints may carry their canonical member name.
  MotionDir dir;
  // After the rename xs_target.bin is gone, so creation can only succeed through the other name.
  std::rename((dir / "xs_target.bin").c_str(), (dir / "target_keypoints.bin").c_str());
  Engine m = open(dir.path());
  EXPECT_TRUE(m);
}

TEST(MotionEngine, ExecutionProviders) {
  MotionDir dir;
  EXPECT_EQ(le_motion_create(dir.path().c_str(), 1, "cuda"), nullptr);
  EXPECT_STREQ(le_motion_last_error(), "le_motion_create: le_motion: unknown ep 'cuda'");
  // This runtime has no CoreML provider: creation ends with the runtime's own text.
  for (const char* ep : {"coreml", "coreml:ane"}) {
    EXPECT_EQ(le_motion_create(dir.path().c_str(), 1, ep), nullptr);
    // Copied into a string at once, so the checks below do not depend on the library's buffer.
    const std::string err = le_motion_last_error();
    // rfind with position 0 matches only at the start, which makes this a prefix test.
    EXPECT_EQ(err.rfind("le_motion_create: ", 0), 0u) << err;
    EXPECT_GT(err.size(), std::string("le_motion_create: ").size());
    EXPECT_EQ(err.find("unknown ep"), std::string::npos) << err;
  }
  Engine m = open(dir.path(), "");
  EXPECT_TRUE(m);
  EXPECT_STREQ(le_motion_last_error(), "");
}

TEST(MotionEngine, CallRefusalsAndTheLastErrorConvention) {
  EXPECT_EQ(le_motion_create(nullptr, 1, nullptr), nullptr);
  EXPECT_STREQ(le_motion_last_error(), "le_motion_create: NULL motion_dir");
  std::string other;
  // The error text is kept per thread: a new thread sees an empty string although the call on this
  // one has just failed.
  std::thread([&] { other = le_motion_last_error(); }).join();
  EXPECT_EQ(other, "");

  MotionDir dir;
  Engine m = open(dir.path());
  ASSERT_TRUE(m);
  EXPECT_STREQ(le_motion_last_error(), "");
  const float pcm[4] = {0, 0, 0, 0};
  EXPECT_EQ(le_motion_push(m.get(), nullptr, 4), 0);
  EXPECT_STREQ(le_motion_last_error(), "le_motion_push: bad args / already finished");
  EXPECT_EQ(le_motion_push(m.get(), pcm, -1), 0);
  EXPECT_EQ(le_motion_push(nullptr, pcm, 4), 0);
  // A successful call clears the message left by the refused ones before it.
  EXPECT_EQ(le_motion_push(m.get(), pcm, 4), 1);
  EXPECT_STREQ(le_motion_last_error(), "");
  le_motion_finish(m.get());
  EXPECT_EQ(le_motion_push(m.get(), pcm, 4), 0);
  EXPECT_STREQ(le_motion_last_error(), "le_motion_push: bad args / already finished");
  // Four samples still make one frame, and a second finish does not change the total.
  EXPECT_EQ(le_motion_total(m.get()), 1);
  le_motion_finish(m.get());
  EXPECT_EQ(le_motion_total(m.get()), 1);

  float b[63], k[63];
  int s;
  // Each call breaks exactly one argument: the engine, either output buffer, or the frame count.
  for (auto call :
       std::vector<std::function<int()>>{[&] { return le_motion_pull(nullptr, &s, b, k, 1); },
                                         [&] { return le_motion_pull(m.get(), &s, nullptr, k, 1); },
                                         [&] { return le_motion_pull(m.get(), &s, b, nullptr, 1); },
                                         [&] { return le_motion_pull(m.get(), &s, b, k, 0); }}) {
    EXPECT_EQ(call(), 0);
    EXPECT_STREQ(le_motion_last_error(), "le_motion_pull: bad args");
  }
  EXPECT_EQ(le_motion_pull(m.get(), &s, b, k, 1), 1);
  // The only frame has been handed out, so this returns 0 with no error, unlike the refused calls
  // above.
  EXPECT_EQ(le_motion_pull(m.get(), &s, b, k, 1), 0);
  EXPECT_STREQ(le_motion_last_error(), "");

  // A reset starts a new utterance: pushes are accepted again.
  le_motion_reset(m.get(), 0, 1, 0);
  EXPECT_EQ(le_motion_total(m.get()), -1);
  EXPECT_EQ(le_motion_push(m.get(), pcm, 4), 1);
  EXPECT_EQ(le_motion_avail(m.get()), 0);

  // Calls on a null engine return a neutral value or do nothing.
  EXPECT_EQ(le_motion_nt(nullptr), 0);
  EXPECT_EQ(le_motion_total(nullptr), -1);
  le_motion_destroy(nullptr);
  le_motion_reset(nullptr, 0, 1, 0);
  le_motion_set_eager(nullptr, 1);
  le_motion_finish(nullptr);
  EXPECT_EQ(le_motion_c_header_ok(), 1);
}

TEST(MotionEngine, FailuresWhileStreamingAreReportedWithTheirPrefix) {
  // The dump directory turns into a file after creation: the first window's dump fails.
  MotionDir dir;
  TempDir tmp;
  const std::string dump = tmp / "dump";
  ScopedEnv env("LE_MOTION_DUMP", dump.c_str());
  Engine m = open(dir.path());
  ASSERT_TRUE(m);
  // Replaces the directory with a regular file of the same name, so no path below it can be
  // opened.
  ASSERT_EQ(std::system(("rm -rf '" + dump + "' && touch '" + dump + "'").c_str()), 0);
  const auto audio = speechLike(16000);
  // The push itself still succeeds; the failed dump surfaces in the avail call that follows.
  ASSERT_EQ(le_motion_push(m.get(), audio.data(), 16000), 1);
  EXPECT_EQ(le_motion_avail(m.get()), 0);
  EXPECT_EQ(std::string(le_motion_last_error()),
            "le_motion_avail: cannot open " + dump + "/mel0.bin");
  float b[63], k[63];
  // The failure is met again on each later call and carries the prefix of the function that was
  // called, not of the first one that hit it.
  EXPECT_EQ(le_motion_pull(m.get(), nullptr, b, k, 1), 0);
  EXPECT_EQ(std::string(le_motion_last_error()),
            "le_motion_pull: cannot open " + dump + "/mel0.bin");
  le_motion_finish(m.get());
  EXPECT_EQ(std::string(le_motion_last_error()).rfind("le_motion_finish: cannot open " + dump, 0),
            0u);
}

TEST(MotionEngine, ResetReplaysAnUtteranceIdentically) {
  MotionDir dir;
  Engine m = open(dir.path());
  ASSERT_TRUE(m);
  const auto audio = speechLike(30000);
  Pulled a, b;
  for (Pulled* p : {&a, &b}) {
    // Reset also comes before the first pass, so both begin from the same state and the same walk.
    le_motion_reset(m.get(), 1, 1, 1);
    le_motion_push(m.get(), audio.data(), 30000);
    le_motion_finish(m.get());
    pullAll(m.get(), *p);
  }
  // 30000 samples are 46.9 frames, rounded up to 47.
  EXPECT_EQ(a.n(), 47);
  EXPECT_EQ(a.src, b.src);
  EXPECT_EQ(a.kp, b.kp);
}

}  // namespace
