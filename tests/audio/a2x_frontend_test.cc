// Pieces of the speech feature frontend that need no engine: the usable-sample count, the
// window normalisation, binary16 rounding, trunk positions, the sibling search, the CUDA
// provider request and the float16 Gelu fallback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "a2x_test_util.h"
#include "audio/le_w2v.h"
#include "test_util.h"

namespace {

using a2x_test::fixture;
using le_test::ScopedEnv;

TEST(A2xFrontend, UsableSamples) {
  struct Case {
    int64_t pushed;
    bool finished;
    int64_t usable;
  } cases[] = {{0, false, 0},         {4000, false, 0},      {4480, false, 0},
               {4481, false, 4481},   {5000, false, 5000},   {5119, false, 5119},
               {5120, false, 5120},   {9600, false, 5120},   {9601, false, 9601},
               {10240, false, 10240}, {25600, false, 25600}, {4000, true, 4000},
               {9600, true, 9600},    {641, true, 641}};
  for (const Case& c : cases)
    EXPECT_EQ(le::a2x::usableSamples(c.pushed, c.finished), c.usable)
        << c.pushed << (c.finished ? " finished" : "");
}

// The stated arithmetic: sums and the centring in double, the scale in single precision.
std::vector<float> referenceNormalise(std::vector<float> x) {
  double sum = 0.0;
  for (float v : x) sum += v;
  const double mean = sum / double(x.size());
  double sq = 0.0;
  for (float v : x) sq += (double(v) - mean) * (double(v) - mean);
  const float scale = 1.0f / std::sqrt(float(sq / double(x.size())) + 1e-7f);
  for (float& v : x) v = float((double(v) - mean) * double(scale));
  return x;
}

TEST(A2xFrontend, WindowNormalisation) {
  std::mt19937 rng(4);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  // A large offset makes single-precision sums visibly wrong.
  std::vector<float> x(32000);
  for (size_t i = 0; i < x.size(); ++i) x[i] = 1000.0f + 0.01f * noise(rng);
  const std::vector<float> want = referenceNormalise(x);
  std::vector<float> got = x;
  le::a2x::normaliseWindow(got.data(), got.size());
  EXPECT_EQ(got, want);
  double m = 0.0, v = 0.0;
  for (float g : got) m += g;
  m /= double(got.size());
  for (float g : got) v += (g - m) * (g - m);
  EXPECT_NEAR(m, 0.0, 1e-4);
  // Unit variance up to the 1e-7 guard, which matters at this input variance (1e-4).
  EXPECT_NEAR(v / double(got.size()), 1.0, 2e-3);

  // Silence and a constant stay zero; a window with a little audio and zero padding keeps
  // the padding's share in mean and variance.
  std::vector<float> zeros(128000, 0.0f), flat(1000, 0.25f);
  le::a2x::normaliseWindow(zeros.data(), zeros.size());
  le::a2x::normaliseWindow(flat.data(), flat.size());
  for (float z : zeros) ASSERT_EQ(z, 0.0f);
  for (float f : flat) ASSERT_EQ(f, 0.0f);
  std::vector<float> padded(32000, 0.0f);
  for (int i = 0; i < 100; ++i) padded[size_t(31900 + i)] = noise(rng);
  const std::vector<float> wantPadded = referenceNormalise(padded);
  le::a2x::normaliseWindow(padded.data(), padded.size());
  EXPECT_EQ(padded, wantPadded);
}

TEST(A2xFrontend, RoundThroughHalf) {
  std::vector<float> x = {
      1.0f / 3.0f, 1.0f + 1.0f / 2048.0f, 1.0f + 3.0f / 2048.0f, 65520.0f, -2.5f, 1e-8f, 250.47f};
  const std::vector<float> want = {0.333251953125f, 1.0f, 1.001953125f, INFINITY,
                                   -2.5f,           0.0f, 250.5f};
  std::vector<uint16_t> scratch;
  le::a2x::roundThroughHalf(x.data(), x.size(), scratch);
  EXPECT_EQ(x, want);
}

TEST(A2xFrontend, TrunkPositions) {
  const double k = 1598.0 / 199.0;
  EXPECT_DOUBLE_EQ(le::a2x::kTrunkStepsPerFrame, k);
  struct Case {
    int f;
    int64_t w0;
    double want;
  } cases[] = {
      {0, -19200, 240.0},  // window before sample 0
      {7, -19200, 240.0 + 7 * k},
      {199, 107520, -1344.0 + 199 * k},                     // last frame of base 0
      {200, 115200, (64000.0 - 115200) / 80.0 + 100 * k},   // base 100, r 100
      {250, 139520, (64000.0 - 139520) / 80.0 + 150 * k},   // base 100, r 150
      {399, 243200, (128000.0 - 243200) / 80.0 + 199 * k},  // base 200, r 199
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(le::a2x::trunkPosition(c.f, c.w0), c.want) << c.f;
}

TEST(A2xFrontend, SiblingSearch) {
  le_test::TempDir dir;
  const std::string w2v = dir / "w2v.onnx";
  std::string trunk, head;
  EXPECT_FALSE(le::a2x::w2vWindowSiblingPair(nullptr, trunk, head));
  EXPECT_FALSE(le::a2x::w2vWindowSiblingPair("", trunk, head));
  EXPECT_FALSE(le::a2x::w2vWindowSiblingPair(w2v.c_str(), trunk, head));
  // Half of a pair is no pair.
  le_test::writeFile(dir / "audio_encoder_fp16_window_trunk.onnx", "t");
  le_test::writeFile(dir / "w2v_head32.onnx", "h");
  EXPECT_FALSE(le::a2x::w2vWindowSiblingPair(w2v.c_str(), trunk, head));
  le_test::writeFile(dir / "w2v_trunk32.onnx", "t");
  ASSERT_TRUE(le::a2x::w2vWindowSiblingPair(w2v.c_str(), trunk, head));
  EXPECT_EQ(trunk, dir / "w2v_trunk32.onnx");
  EXPECT_EQ(head, dir / "w2v_head32.onnx");
  // The first row wins when both are there.
  le_test::writeFile(dir / "audio_encoder_fp16_window_head.onnx", "h");
  ASSERT_TRUE(le::a2x::w2vWindowSiblingPair(w2v.c_str(), trunk, head));
  EXPECT_EQ(trunk, dir / "audio_encoder_fp16_window_trunk.onnx");
  EXPECT_EQ(head, dir / "audio_encoder_fp16_window_head.onnx");
  // A bare file name searches the current directory.
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const bool bare = le::a2x::w2vWindowSiblingPair("w2v.onnx", trunk, head);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_TRUE(bare);
  EXPECT_EQ(trunk, "./audio_encoder_fp16_window_trunk.onnx");
}

TEST(A2xFrontend, FileBytes) {
  le_test::TempDir dir;
  le_test::writeFile(dir / "f", std::string(1234, 'x'));
  le_test::writeFile(dir / "empty", "");
  EXPECT_EQ(le::a2x::w2vFileBytes((dir / "f").c_str()), 1234);
  EXPECT_EQ(le::a2x::w2vFileBytes((dir / "empty").c_str()), 0);
  EXPECT_EQ(le::a2x::w2vFileBytes((dir / "missing").c_str()), -1);
  EXPECT_EQ(le::a2x::w2vFileBytes(""), -1);
  EXPECT_EQ(le::a2x::w2vFileBytes(nullptr), -1);
}

// This runtime has no CUDA provider: a request takes the append-failed path, and the session
// then opens and runs on the CPU.
TEST(A2xFrontend, CudaRequest) {
  struct Case {
    const char* cuda;
    const char* all;
    const char* tag;
    bool attempted;
  } cases[] = {
      {nullptr, nullptr, "w2v", false}, {"true", nullptr, "w2v", false},
      {"0", "1", "w2v", false},         {"1", nullptr, "enc/dec", false},
      {"1", "true", "enc/dec", false},  {"1", nullptr, "w2v", true},
      {"1", "1", "enc/dec", true},      {"1", "1", "w2v", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cuda ? c.cuda : "(unset)") + " " + (c.all ? c.all : "(unset)") +
                 " " + c.tag);
    ScopedEnv cuda("LE_A2X_CUDA", c.cuda);
    ScopedEnv all("LE_A2X_CUDA_ALL", c.all);
    ScopedEnv mem("LE_A2X_CUDA_MEM_MIB", "512");
    Ort::SessionOptions opts;
    a2x_test::StderrCapture cap;
    le::a2x::configureSessionOptions(opts, 1, c.tag);
    cap.restore();
    const std::string text = cap.text();
    if (!c.attempted) {
      EXPECT_EQ(text, "");
      continue;
    }
    const std::string head = std::string("[le_a2x] CUDA EP append failed (") + c.tag + "): ";
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    EXPECT_EQ(a2x_test::countOf(text, "\n"), 1) << text;
    const std::string tail = " -- falling back to CPU\n";
    ASSERT_GE(text.size(), head.size() + tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    std::unique_ptr<Ort::Session> s =
        le::a2x::openSession(fixture("window/audio_encoder_fp16_window_head.onnx").c_str(), opts);
    std::vector<float> x(8 * 640, 0.5f);
    const int64_t shape[2] = {8, 640};
    auto mem2 = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Ort::Value in = Ort::Value::CreateTensor<float>(mem2, x.data(), x.size(), shape, 2);
    const char* inName = "x";
    const char* outName = "emb";
    auto out = s->Run(Ort::RunOptions{nullptr}, &inName, &in, 1, &outName, 1);
    EXPECT_EQ(out[0].GetTensorData<float>()[0], 0.5f);
  }
}

TEST(A2xFrontend, Float16GeluFallback) {
  struct Case {
    const char* text;
    bool refusal;
  } cases[] = {
      {"Could not find an implementation for Gelu(1) node with name 'g' (float16)", true},
      {"Gelu float16", true},
      {"Could not find an implementation for Erf(13) node with name ''", false},
      {"float16 Erf", false},
      {"Gelu without the type", false},
  };
  for (const Case& c : cases) EXPECT_EQ(le::a2x::isFloat16GeluRefusal(c.text), c.refusal) << c.text;

  // A model the runtime refuses for another reason propagates its error unchanged.
  Ort::SessionOptions opts;
  EXPECT_THROW(le::a2x::openSession("/nonexistent/model.onnx", opts), Ort::Exception);

  // The erf-form Gelu in float16: whatever this runtime makes of it, openSession either
  // opens it (at the basic level after the fallback line) or reports a refusal that is not the
  // Gelu one.
  Ort::SessionOptions all;
  le::a2x::configureSessionOptions(all, 1, "w2v");
  a2x_test::StderrCapture cap;
  std::unique_ptr<Ort::Session> s;
  std::string error;
  try {
    s = le::a2x::openSession(fixture("gelu_f16.onnx").c_str(), all);
  } catch (const std::exception& e) {
    error = e.what();
  }
  cap.restore();
  const std::string line = "[le_a2x] " + fixture("gelu_f16.onnx") +
                           ": ORT's level-2 Gelu fusion produced a float16 com.microsoft.Gelu "
                           "this runtime has no CPU kernel for; reopening at ORT_ENABLE_BASIC\n";
  if (s) {
    RecordProperty("gelu_fallback_taken", cap.text().find(line) != std::string::npos ? 1 : 0);
  } else {
    EXPECT_FALSE(le::a2x::isFloat16GeluRefusal(error)) << error;
    EXPECT_EQ(cap.text().find(line), std::string::npos);
  }
  std::printf("float16 Gelu model: %s; fallback line %s\n", s ? "opened" : error.c_str(),
              cap.text().find(line) != std::string::npos ? "printed" : "not printed");
}

}  // namespace
