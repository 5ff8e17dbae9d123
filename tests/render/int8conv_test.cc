// The Int8ConvVNNI operator through ONNX Runtime, on one-node models written by
// make_int8_models.py (graph inputs X, Wt, ws, b; one model per attribute set). Every output is
// compared bit for bit with a reference written here: the stated quantisation, then a plain
// integer convolution in int64 over the taps inside the image, then the stated float
// requantisation.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include "base/le_ort.h"
#include "render/int8conv_core.h"
#include "render/int8conv_vnni.h"
#include "runtime/le_pool.h"
#include "test_util.h"

extern char** environ;

namespace {

using le::int8::Isa;

const std::string kModels = std::string(LE_TEST_BINARY_DIR) + "/tests/render/models";

// ---- Operands ----

struct Conv {
  const char* model;  // int8_<model>.onnx
  int N, C, H, W, M, kh, kw;
  // What the model's attributes amount to.
  int sH, sW, dH, dW, padT, padL, padB, padR;
  float lo, hi;  // activations drawn from [lo, hi]
};

struct Operands {
  std::vector<float> x;
  std::vector<int8_t> w;
  std::vector<float> ws, b;
};

Operands operands(const Conv& c, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> xs(c.lo, c.hi), scales(0.001f, 0.02f), bias(-1.0f, 1.0f);
  std::uniform_int_distribution<int> bytes(-128, 127);
  Operands o;
  o.x.resize(static_cast<size_t>(c.N) * c.C * c.H * c.W);
  for (float& v : o.x) v = xs(rng);
  o.w.resize(static_cast<size_t>(c.M) * c.C * c.kh * c.kw);
  for (int8_t& v : o.w) v = static_cast<int8_t>(bytes(rng));
  o.ws.resize(static_cast<size_t>(c.M));
  o.b.resize(static_cast<size_t>(c.M));
  for (float& v : o.ws) v = scales(rng);
  for (float& v : o.b) v = bias(rng);
  return o;
}

int outSize(int in, int padA, int padB, int k, int s, int d) {
  return (in + padA + padB - d * (k - 1) - 1) / s + 1;
}

// ---- The reference ----

std::vector<float> reference(const Conv& c, const Operands& o) {
  float lo = 0.0f, hi = 0.0f;
  for (float v : o.x) {
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  float scale = (hi - lo) / 255.0f;
  if (!(scale > 0.0f)) scale = 1.0f;
  const int64_t zp = std::clamp<int64_t>(static_cast<int64_t>(std::nearbyint(-lo / scale)), 0, 255);
  std::vector<int64_t> q(o.x.size());
  for (size_t i = 0; i < q.size(); ++i) {
    q[i] = std::clamp<int64_t>(static_cast<int64_t>(std::nearbyint(o.x[i] / scale)) + zp, 0, 255);
  }
  const int Ho = outSize(c.H, c.padT, c.padB, c.kh, c.sH, c.dH);
  const int Wo = outSize(c.W, c.padL, c.padR, c.kw, c.sW, c.dW);
  std::vector<float> out(static_cast<size_t>(c.N) * c.M * Ho * Wo);
  size_t at = 0;
  for (int n = 0; n < c.N; ++n) {
    for (int m = 0; m < c.M; ++m) {
      const float sc = scale * o.ws[m];
      for (int oh = 0; oh < Ho; ++oh) {
        for (int ow = 0; ow < Wo; ++ow) {
          int64_t sum = 0;
          for (int i = 0; i < c.kh; ++i) {
            const int ih = oh * c.sH - c.padT + i * c.dH;
            if (ih < 0 || ih >= c.H) continue;
            for (int j = 0; j < c.kw; ++j) {
              const int iw = ow * c.sW - c.padL + j * c.dW;
              if (iw < 0 || iw >= c.W) continue;
              for (int ch = 0; ch < c.C; ++ch) {
                const int64_t wv = o.w[((static_cast<size_t>(m) * c.C + ch) * c.kh + i) * c.kw + j];
                const int64_t qv = q[((static_cast<size_t>(n) * c.C + ch) * c.H + ih) * c.W + iw];
                sum += wv * (qv - zp);
              }
            }
          }
          // Built with -ffp-contract=off: the product and the sum are rounded separately.
          out[at++] = static_cast<float>(sum) * sc + o.b[m];
        }
      }
    }
  }
  return out;
}

// ---- Running the operator ----

Ort::Env& env() { return le::ort::env(); }

struct Result {
  std::vector<int64_t> shape;
  std::vector<float> y;
};

// One session of a test model; its kernel takes the instruction set capped at creation.
class Op {
 public:
  explicit Op(const std::string& model)
      : options_(le::ort::sessionOptions(le::ort::SessionKind::kPlain, 1)) {
    le::registerInt8ConvVNNI(options_);
    const std::string path = kModels + "/int8_" + model + ".onnx";
    session_ = std::make_unique<Ort::Session>(env(), path.c_str(), options_);
  }

  Result run(const std::vector<int64_t>& xShape, const std::vector<float>& x,
             const std::vector<int64_t>& wShape, const std::vector<int8_t>& w,
             const std::vector<float>& ws, const std::vector<float>& b) {
    const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::vector<int64_t> wsShape{static_cast<int64_t>(ws.size())};
    const std::vector<int64_t> bShape{static_cast<int64_t>(b.size())};
    std::vector<Ort::Value> in;
    in.push_back(Ort::Value::CreateTensor<float>(mem, const_cast<float*>(x.data()), x.size(),
                                                 xShape.data(), xShape.size()));
    in.push_back(Ort::Value::CreateTensor<int8_t>(mem, const_cast<int8_t*>(w.data()), w.size(),
                                                  wShape.data(), wShape.size()));
    in.push_back(Ort::Value::CreateTensor<float>(mem, const_cast<float*>(ws.data()), ws.size(),
                                                 wsShape.data(), 1));
    in.push_back(Ort::Value::CreateTensor<float>(mem, const_cast<float*>(b.data()), b.size(),
                                                 bShape.data(), 1));
    const char* inNames[] = {"X", "Wt", "ws", "b"};
    const char* outNames[] = {"Y"};
    std::vector<Ort::Value> out =
        session_->Run(Ort::RunOptions{nullptr}, inNames, in.data(), 4, outNames, 1);
    Result r;
    r.shape = out[0].GetTensorTypeAndShapeInfo().GetShape();
    const float* y = out[0].GetTensorData<float>();
    r.y.assign(y, y + out[0].GetTensorTypeAndShapeInfo().GetElementCount());
    return r;
  }

  Result run(const Conv& c, const Operands& o) {
    return run({c.N, c.C, c.H, c.W}, o.x, {c.M, c.C, c.kh, c.kw}, o.w, o.ws, o.b);
  }

 private:
  Ort::SessionOptions options_;
  std::unique_ptr<Ort::Session> session_;
};

// The error text of a failed run, or "(no error)".
std::string runError(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Ort::Exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Index of the first element whose bits differ, or -1.
long firstDifference(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return static_cast<long>(i);
  }
  return -1;
}

// Every instruction set this processor runs, best first; the cap is lifted at scope exit.
struct IsaCap {
  ~IsaCap() { le::int8::detail::setIsaCapForTest(Isa::kAvx512Vnni); }
  static std::vector<Isa> supported() {
    std::vector<Isa> all;
    for (int i = static_cast<int>(le::int8::detail::bestIsa()); i >= 0; --i) {
      all.push_back(static_cast<Isa>(i));
    }
    return all;
  }
};

// ---- The table ----

const std::vector<Conv>& table() {
  static const std::vector<Conv> cases = {
      // C not a multiple of 4, M not a multiple of 16, two batch items.
      {"s1p1", 2, 5, 9, 23, 20, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, -1.3f, 2.1f},
      // Stride 2 with pads 1 on 3x3: the first and last rows and columns take the border path.
      {"s2p1", 1, 16, 16, 16, 16, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, -0.5f, 0.7f},
      {"s2p1", 1, 4, 64, 64, 16, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, -0.2f, 0.9f},  // 32 x 32 out
      // Dilation 2.
      {"d2p2", 1, 7, 12, 19, 33, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2, -2.0f, 0.3f},
      // 1x1 kernels, no attributes.
      {"plain", 1, 64, 5, 13, 70, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, -0.7f, 0.7f},
      // No pads: every output is interior; three batch items; all activations positive.
      {"plain", 3, 12, 10, 14, 24, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0, 0.1f, 3.0f},
      // A one-value "strides" is read as [1, 1]; all activations negative.
      {"s1value", 1, 8, 10, 10, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, -2.0f, -0.01f},
      // Unequal strides and pads, a 2x3 kernel.
      {"asym", 1, 3, 9, 17, 17, 2, 3, 1, 2, 1, 1, 0, 2, 1, 0, -1.0f, 1.0f},
      // Many channel groups.
      {"s1p1", 1, 130, 6, 9, 32, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, -0.4f, 1.2f},
      // A 5x5 kernel over a 3x4 image: no interior at all.
      {"p2", 1, 6, 3, 4, 16, 5, 5, 1, 1, 1, 1, 2, 2, 2, 2, -1.0f, 1.0f},
      // Too-short pads and dilations fall back to their defaults.
      {"short", 1, 4, 7, 8, 16, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0, -1.0f, 0.5f},
      // "group" is stored, not applied.
      {"group2", 1, 8, 6, 10, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, -0.3f, 0.6f},
      // 128 -> 128 channels: whole four-block tiles, interior columns not a multiple of 4.
      {"s1p1", 1, 128, 12, 37, 128, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, -1.0f, 1.5f},
      // 96 output channels: six blocks of 16.
      {"s1p1", 1, 3, 8, 11, 96, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, -0.8f, 0.2f},
      // The measured shapes: 128 -> 128 at 64 x 64, and the demo kit's int8 layers (32 -> 64
      // with stride 2 at 128 x 128, 64 -> 64 at 64 x 64).
      {"s1p1", 1, 128, 64, 64, 128, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, -0.5f, 2.0f},
      {"s2p1", 1, 32, 128, 128, 64, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, -0.5f, 2.0f},
      {"s1p1", 1, 64, 64, 64, 64, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, -0.5f, 2.0f},
  };
  return cases;
}

std::string describe(const Conv& c) {
  return std::string(c.model) + " N" + std::to_string(c.N) + " C" + std::to_string(c.C) + " " +
         std::to_string(c.H) + "x" + std::to_string(c.W) + " M" + std::to_string(c.M) + " k" +
         std::to_string(c.kh) + "x" + std::to_string(c.kw);
}

uint64_t fnv(const std::vector<float>& v, uint64_t h) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(v.data());
  for (size_t i = 0; i < v.size() * sizeof(float); ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// The operands and reference output of table row k, computed once per process.
struct Row {
  Operands o;
  std::vector<float> want;
};
const Row& tableRow(size_t k) {
  static std::vector<std::unique_ptr<Row>> rows(table().size());
  if (!rows[k]) {
    rows[k] = std::make_unique<Row>();
    rows[k]->o = operands(table()[k], static_cast<uint32_t>(7 + k));
    rows[k]->want = reference(table()[k], rows[k]->o);
  }
  return *rows[k];
}

// Runs the table on the given instruction set; returns a digest of all outputs.
uint64_t checkTable(Isa isa) {
  le::int8::detail::setIsaCapForTest(isa);
  uint64_t digest = 1469598103934665603ull;
  for (size_t k = 0; k < table().size(); ++k) {
    const Conv& c = table()[k];
    SCOPED_TRACE(describe(c));
    const Operands& o = tableRow(k).o;
    const std::vector<float>& want = tableRow(k).want;
    Op op(c.model);
    const Result got = op.run(c, o);
    const std::vector<int64_t> shape{c.N, c.M, outSize(c.H, c.padT, c.padB, c.kh, c.sH, c.dH),
                                     outSize(c.W, c.padL, c.padR, c.kw, c.sW, c.dW)};
    EXPECT_EQ(got.shape, shape);
    const long at = firstDifference(got.y, want);
    EXPECT_EQ(at, -1) << "first differing element " << at << ": "
                      << (at >= 0 && static_cast<size_t>(at) < got.y.size() ? got.y[at] : 0.0f)
                      << " vs "
                      << (at >= 0 && static_cast<size_t>(at) < want.size() ? want[at] : 0.0f);
    digest = fnv(got.y, digest);
  }
  return digest;
}

TEST(Int8Conv, EveryInstructionSetMatchesTheReferenceBitForBit) {
  IsaCap restore;
  std::vector<uint64_t> digests;
  for (Isa isa : IsaCap::supported()) {
    SCOPED_TRACE(le::int8::detail::isaName(isa));
    digests.push_back(checkTable(isa));
  }
  ASSERT_GE(digests.size(), 2u) << "the scalar general column always runs beside the best set";
  for (uint64_t d : digests) EXPECT_EQ(d, digests.back()) << "same bytes as the general column";
}

// The largest sums: every activation at 255 and every weight at -128 or 127, with kh·C·kw at
// half the int32 bound (32895) and just inside it (65790), on every set.
TEST(Int8Conv, ExtremeSumsStayExactOnEverySet) {
  IsaCap restore;
  const Conv cases[] = {
      {"s1p1", 1, 3655, 3, 4, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 0.5f, 0.5f},
      {"s1p1", 1, 7310, 3, 4, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 0.5f, 0.5f},
  };
  for (const Conv& c : cases) {
    for (const int8_t wv : {int8_t{-128}, int8_t{127}}) {
      Operands o = operands(c, 3);
      std::fill(o.w.begin(), o.w.end(), wv);
      const std::vector<float> want = reference(c, o);
      for (Isa isa : IsaCap::supported()) {
        SCOPED_TRACE(describe(c) + " weights " + std::to_string(wv) + " on " +
                     le::int8::detail::isaName(isa));
        le::int8::detail::setIsaCapForTest(isa);
        Op op(c.model);
        EXPECT_EQ(firstDifference(op.run(c, o).y, want), -1);
      }
    }
  }
}

// Weight pairs whose sum of products could leave int16 (where vpmaddubsw, the byte pair
// product summed in 16 bits, would saturate), beside pairs just inside that bound, under each
// pairing of a group's four channels, with activations at 255 or at 0 and 255, on every set.
// Each pattern gives the weights of the four channels of a group.
TEST(Int8Conv, PairsAtAndPastTheInt16BoundStayExactOnEverySet) {
  IsaCap restore;
  const Conv shapes[] = {
      // Five groups (a pixel of 16 channels and a rest of 4), two slices (20 outputs), border
      // and interior columns, tiles with a rest.
      {"s1p1", 1, 20, 5, 13, 20, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 0.0f, 1.0f},
      // Channels padded to 8, stride 2.
      {"s2p1", 1, 6, 9, 15, 16, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 0.0f, 1.0f},
  };
  struct Pattern {
    const char* name;
    int8_t quad[4];       // weights of channels 4g .. 4g + 3
    bool sparse = false;  // small random weights, one in five replaced by 127 or -128
  };
  const Pattern patterns[] = {
      {"all 127", {127, 127, 127, 127}},
      {"all -128", {-128, -128, -128, -128}},
      {"127 beside -128", {127, -128, -128, 127}},
      {"sums of 128, just inside", {127, 1, -127, -1}},
      {"sums of 129 in every order", {127, 2, 127, 2}},
      {"negative sums of 129 in every order", {-128, -1, -128, -1}},
      {"fits paired 0-2 and 1-3 only", {100, 90, -100, -80}},
      {"fits paired 0-3 and 1-2 only", {120, 60, 50, -128}},
      {"sparse extremes", {0, 0, 0, 0}, true},
  };
  for (const Conv& c : shapes) {
    for (const Pattern& pat : patterns) {
      for (const bool mixed : {false, true}) {
        Operands o = operands(c, 11);
        std::mt19937 rng(5);
        std::uniform_int_distribution<int> small(-8, 8), pick(0, 4), coin(0, 1);
        for (size_t k = 0; k < o.w.size(); ++k) {
          const size_t ch = k / static_cast<size_t>(c.kh * c.kw) % static_cast<size_t>(c.C);
          int8_t v = pat.quad[ch % 4];
          if (pat.sparse) {
            v = static_cast<int8_t>(small(rng));
            if (pick(rng) == 0) v = coin(rng) ? int8_t{127} : int8_t{-128};
          }
          o.w[k] = v;
        }
        // Activations in {0, 1}: the range is [0, 1], zero point 0, so 1 quantises to 255.
        for (float& v : o.x) v = mixed ? static_cast<float>(coin(rng)) : 1.0f;
        const std::vector<float> want = reference(c, o);
        for (Isa isa : IsaCap::supported()) {
          SCOPED_TRACE(describe(c) + ", " + pat.name +
                       (mixed ? ", activations 0 or 255" : ", activations 255") + " on " +
                       le::int8::detail::isaName(isa));
          le::int8::detail::setIsaCapForTest(isa);
          Op op(c.model);
          EXPECT_EQ(firstDifference(op.run(c, o).y, want), -1);
        }
      }
    }
  }
}

// ---- Quantisation parameters and rounding ----

TEST(Int8Conv, ScaleAndZeroPoint) {
  struct Case {
    float lo, hi;
    float scale;
    int zp;
  };
  const Case cases[] = {
      {0.0f, 0.0f, 1.0f, 0},                // all zero: scale 1, zp 0
      {0.0f, 2.55f, 2.55f / 255.0f, 0},     // all positive: zp 0
      {-2.55f, 0.0f, 2.55f / 255.0f, 255},  // all negative: zp 255
      {-126.5f, 128.5f, 1.0f, 126},         // 126.5 rounds to even
      {-127.5f, 127.5f, 1.0f, 128},         // 127.5 rounds to even
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lo << " .. " << c.hi);
    const le::int8::QuantParams p = le::int8::quantParams(c.lo, c.hi);
    EXPECT_EQ(p.scale, c.scale);
    EXPECT_EQ(p.zp, c.zp);
  }
  const le::int8::QuantParams unit{1.0f, 126};
  EXPECT_EQ(le::int8::quantise1(2.5f, unit), 128);  // ties to even
  EXPECT_EQ(le::int8::quantise1(3.5f, unit), 130);
  EXPECT_EQ(le::int8::quantise1(-0.5f, unit), 126);
  EXPECT_EQ(le::int8::quantise1(500.0f, unit), 255);
  EXPECT_EQ(le::int8::quantise1(-500.0f, unit), 0);
  EXPECT_EQ(le::int8::quantise1(std::nanf(""), unit), 126) << "NaN reads as zero";
}

TEST(Int8Conv, QuantisesByDivisionNotByTheReciprocal) {
  // Find a value where x / scale and x · (1 / scale) round to different integers.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> range(0.5f, 4.0f);
  for (int attempt = 0; attempt < 1000000; ++attempt) {
    const le::int8::QuantParams p = le::int8::quantParams(-range(rng), range(rng));
    const float recip = 1.0f / p.scale;
    for (int k = -100; k <= 100; ++k) {
      // Values around the rounding boundary k + 0.5 in quantised units.
      const float x = std::nextafter((static_cast<float>(k) + 0.5f) * p.scale, 0.0f);
      for (float v : {x, std::nextafter(x, 1e9f), std::nextafter(x, -1e9f)}) {
        const float byDivision = std::nearbyint(v / p.scale);
        if (byDivision == std::nearbyint(v * recip)) continue;
        const float want = std::clamp(byDivision + static_cast<float>(p.zp), 0.0f, 255.0f);
        EXPECT_EQ(le::int8::quantise1(v, p), static_cast<int>(want));
        std::vector<uint8_t> q(4);
        const std::vector<float> xs{v};
        le::int8::quantise(xs.data(), 1, 1, 1, 1, 4, p, q.data());
        EXPECT_EQ(q[0], static_cast<int>(want)) << "vector quantisation";
        return;
      }
    }
  }
  FAIL() << "no value found where division and reciprocal differ";
}

TEST(Int8Conv, RangeScanIncludesZeroAndSkipsNaN) {
  std::vector<float> v(100003);
  for (size_t i = 0; i < v.size(); ++i) v[i] = 1.0f + static_cast<float>(i % 97) * 0.01f;
  v[77777] = 9.5f;
  v[5] = std::nanf("");
  float lo = -1, hi = -1;
  le::int8::minmax_par(v.data(), v.size(), lo, hi);
  EXPECT_EQ(lo, 0.0f);
  EXPECT_EQ(hi, 9.5f);
  for (float& x : v) x = -x;
  v[5] = std::nanf("");
  le::int8::minmax_avx2(v.data(), v.size(), lo, hi);
  EXPECT_EQ(lo, -9.5f);
  EXPECT_EQ(hi, 0.0f);
}

// ---- Edge cases of the operator ----

TEST(Int8Conv, AllZeroActivationsGiveTheBias) {
  const Conv c{"s1p1", 1, 6, 7, 9, 20, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 0.0f, 0.0f};
  const Operands o = operands(c, 11);
  Op op("s1p1");
  const Result r = op.run(c, o);
  const size_t plane = static_cast<size_t>(7) * 9;
  ASSERT_EQ(r.y.size(), plane * 20);
  for (size_t i = 0; i < r.y.size(); ++i) ASSERT_EQ(r.y[i], o.b[i / plane]) << i;
}

TEST(Int8Conv, WeightsChangedAfterTheFirstRunAreNotRead) {
  const Conv c{"s1p1", 1, 5, 8, 10, 20, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, -1.0f, 1.0f};
  const Operands first = operands(c, 21);
  Operands second = first;
  for (int8_t& w : second.w) w = static_cast<int8_t>(w == 127 ? -128 : w + 1);

  Op op("s1p1");
  const Result a = op.run(c, first);
  const Result b = op.run(c, second);
  EXPECT_EQ(firstDifference(a.y, b.y), -1) << "the first run's weights stay in use";
  Op fresh("s1p1");
  EXPECT_NE(firstDifference(fresh.run(c, second).y, a.y), -1) << "the new weights differ";
  EXPECT_EQ(firstDifference(fresh.run(c, second).y, reference(c, second)), -1);

  // A later run whose weights have another shape is refused rather than read out of bounds.
  const std::string e = runError([&] {
    op.run({1, 5, 8, 10}, first.x, {20, 5, 1, 1}, std::vector<int8_t>(100, 1), first.ws, first.b);
  });
  EXPECT_NE(e.find("Int8ConvVNNI: the weights [20, 5, 1, 1] differ in shape from the [20, 5, 3, "
                   "3] this node prepared on its first run"),
            std::string::npos)
      << e;
}

TEST(Int8Conv, ShapesItCannotComputeAreRefused) {
  struct Case {
    const char* model;
    std::vector<int64_t> xShape, wShape;
    size_t nScale;
    const char* text;
  };
  const Case cases[] = {
      {"s1p1",
       {1, 5, 8, 8},
       {8, 4, 3, 3},
       8,
       "Int8ConvVNNI: the activations [1, 5, 8, 8] have 5 channels but the weights [8, 4, 3, 3] "
       "expect 4 (an ungrouped convolution) \xE2\x80\x94 refusing to run this node"},
      {"plain",
       {1, 4, 2, 9},
       {8, 4, 5, 3},
       8,
       "Int8ConvVNNI: the output height would be 0 (input 2, pads 0 and 0, kernel 5, dilation "
       "1, stride 1)"},
      // A truncating division would give 1 here: (2 + 2 - 4 - 1) / 2 + 1.
      {"s2p1",
       {1, 4, 2, 9},
       {8, 4, 5, 3},
       8,
       "the output height would be 0 (input 2, pads 1 and 1, kernel 5, dilation 1, stride 2)"},
      {"stride0", {1, 4, 8, 8}, {8, 4, 3, 3}, 8, "must be at least 1"},
      {"negpad", {1, 4, 8, 8}, {8, 4, 3, 3}, 8, "pads [-1, 0, 0, 0] must be >= 0"},
      {"s1p1", {1, 4, 8, 8}, {8, 4, 3, 3}, 7, "the scales hold 7 values and the bias 8"},
      {"rank3", {4, 8, 8}, {8, 4, 3, 3}, 8, "the activations have shape [4, 8, 8], not rank 4"},
      {"s1p1",
       {1, 7400, 1, 1},
       {2, 7400, 3, 3},
       2,
       "sum 66600 products per output, more than the 65793 whose sum stays exact in 32 bits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    size_t nx = 1, nw = 1;
    for (int64_t d : c.xShape) nx *= static_cast<size_t>(d);
    for (int64_t d : c.wShape) nw *= static_cast<size_t>(d);
    const std::vector<float> x(nx, 0.5f), ws(c.nScale, 0.01f);
    const std::vector<float> b(static_cast<size_t>(c.wShape[0]), 0.0f);
    const std::vector<int8_t> w(nw, 3);
    Op op(c.model);
    const std::string e = runError([&] { op.run(c.xShape, x, c.wShape, w, ws, b); });
    EXPECT_NE(e.find(c.text), std::string::npos) << e;
  }
}

TEST(Int8Conv, RegisteredOnEverySessionsOptions) {
  const Conv c{"s2p1", 1, 4, 9, 9, 16, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, -1.0f, 1.0f};
  const Operands o = operands(c, 5);
  Op a("s2p1"), b("s2p1");  // each registers the one domain on its own options
  EXPECT_EQ(firstDifference(a.run(c, o).y, b.run(c, o).y), -1);

  Ort::SessionOptions bare;
  const std::string path = kModels + "/int8_s2p1.onnx";
  const std::string e = runError([&] { Ort::Session s(env(), path.c_str(), bare); });
  EXPECT_NE(e.find("Int8ConvVNNI"), std::string::npos) << "no kernel without the domain: " << e;
}

// ---- Child processes: thread counts and the profile line ----

struct Child {
  int status = -1;
  std::string out, err;
};

// Runs this binary's test `filter` with the environment changed as given ({name, nullptr}
// unsets), capturing its standard output and error.
Child runChild(const std::string& filter,
               const std::vector<std::pair<std::string, const char*>>& vars) {
  le_test::TempDir dir;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = entry.rfind("GTEST_", 0) == 0;
    for (const auto& v : vars) replaced = replaced || entry.rfind(v.first + "=", 0) == 0;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& v : vars) {
    if (v.second != nullptr) env.push_back(v.first + "=" + v.second);
  }
  std::vector<char*> envp;
  for (std::string& s : env) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  std::string arg0 = "int8conv_test", arg1 = "--gtest_also_run_disabled_tests";
  std::string arg2 = "--gtest_filter=" + filter;
  char* argv[] = {&arg0[0], &arg1[0], &arg2[0], nullptr};
  const std::string outPath = dir / "out", errPath = dir / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  Child child;
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
    return child;
  }
  waitpid(pid, &child.status, 0);
  child.out = le_test::readFile(outPath);
  child.err = le_test::readFile(errPath);
  return child;
}

bool exitedCleanly(const Child& c) { return WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0; }

// In a child: the table on every set LE_SIMD_TARGET leaves to this processor, with the pool's
// thread count from LE_CORE_THREADS (the hardware concurrency is pretended large enough);
// prints "best <set>", then "threads <n> <set> digest <d>" per set.
TEST(Int8ConvChild, DISABLED_Table) {
  le::pool::detail::setHardwareConcurrencyForTest(64);
  IsaCap restore;
  std::printf("best %s\n", le::int8::detail::isaName(le::int8::detail::bestIsa()));
  for (Isa isa : IsaCap::supported()) {
    const uint64_t digest = checkTable(isa);
    std::printf("threads %d %s digest %llu\n", le::pool::threads(), le::int8::detail::isaName(isa),
                static_cast<unsigned long long>(digest));
  }
}

// Every set, at several thread counts, and under the LE_SIMD_TARGET caps that choose the AVX2
// set and the scalar column: the same bytes everywhere (each set also meets the reference in
// the child).
TEST(Int8Conv, OutputDependsNeitherOnTheSetNorOnTheThreadCount) {
  struct Case {
    const char* cap;  // LE_SIMD_TARGET; nullptr: unset
    const char* threads;
    const char* best;  // the set the cap must choose; nullptr: the processor's
  };
  const Case cases[] = {{nullptr, "1", nullptr}, {nullptr, "2", nullptr}, {nullptr, "3", nullptr},
                        {nullptr, "7", nullptr}, {"avx2", "1", "avx2"},   {"avx2", "2", "avx2"},
                        {"sse4", "1", "scalar"}, {"sse4", "2", "scalar"}};
  std::string first;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string("LE_SIMD_TARGET=") + (k.cap ? k.cap : "(unset)") +
                 " LE_CORE_THREADS=" + k.threads);
    const Child c = runChild("Int8ConvChild.DISABLED_Table",
                             {{"LE_CORE_THREADS", k.threads}, {"LE_SIMD_TARGET", k.cap}});
    ASSERT_TRUE(exitedCleanly(c)) << c.out << c.err;
    EXPECT_EQ(c.out.find("Failure"), std::string::npos) << c.out;
    const size_t b = c.out.find("best ");
    ASSERT_NE(b, std::string::npos) << c.out;
    const std::string best = c.out.substr(b + 5, c.out.find('\n', b) - b - 5);
    if (k.best != nullptr) {
      EXPECT_EQ(best, k.best);
    }
    size_t sets = 0;
    for (size_t at = c.out.find("threads "); at != std::string::npos;
         at = c.out.find("threads ", at + 1)) {
      const std::string line = c.out.substr(at, c.out.find('\n', at) - at);
      EXPECT_EQ(line.rfind(std::string("threads ") + k.threads + " ", 0), 0u) << line;
      const std::string digest = line.substr(line.find("digest "));
      if (first.empty()) first = digest;
      EXPECT_EQ(digest, first) << line;
      ++sets;
    }
    EXPECT_GE(sets, 1u) << c.out;
    if (k.best != nullptr && std::string(k.best) == "avx2") {
      EXPECT_EQ(sets, 2u) << c.out << "the AVX2 set and the scalar column";
    }
  }
}

// In a child: one run of the operator.
TEST(Int8ConvChild, DISABLED_OneRun) {
  const Conv c{"s1p1", 1, 8, 16, 16, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, -1.0f, 1.0f};
  Op op("s1p1");
  const Operands o = operands(c, 1);
  op.run(c, o);
  op.run(c, o);
}

// The profile line in `err` parsed and printed again with the format it must have; empty when
// there is no such line.
std::string reprintedProfileLine(const std::string& err) {
  const size_t at = err.find("[int8 prof]");
  if (at == std::string::npos) return "";
  const std::string line = err.substr(at, err.find('\n', at) - at + 1);
  double t[4];
  if (std::sscanf(line.c_str(), "[int8 prof] minmax %lf transpose %lf gemm %lf requant %lf", &t[0],
                  &t[1], &t[2], &t[3]) != 4) {
    return "";
  }
  char again[256];
  std::snprintf(again, sizeof again,
                "[int8 prof] minmax %.0f  transpose %.0f  gemm %.0f  requant %.0f  (ms total over "
                "all convs/runs)\n",
                t[0], t[1], t[2], t[3]);
  return again == line ? line : "";
}

TEST(Int8Conv, ProfileLineOnceAtExitOnlyWhenAskedFor) {
  struct Case {
    const char* value;  // nullptr: unset
    size_t lines;
  };
  const Case cases[] = {{"1", 1}, {"10", 1},  {nullptr, 0}, {"0", 0},
                        {"", 0},  {"yes", 0}, {" 1", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("LE_INT8_PROF=") + (c.value ? c.value : "(unset)"));
    const Child child = runChild("Int8ConvChild.DISABLED_OneRun", {{"LE_INT8_PROF", c.value}});
    ASSERT_TRUE(exitedCleanly(child)) << child.out << child.err;
    size_t count = 0;
    for (size_t at = child.err.find("[int8 prof]"); at != std::string::npos;
         at = child.err.find("[int8 prof]", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, c.lines) << child.err;
    if (c.lines == 1) {
      EXPECT_NE(reprintedProfileLine(child.err), "") << child.err;
    }
  }
}

}  // namespace
