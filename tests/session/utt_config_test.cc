// Utterance sessions created from a configuration (le_utt_config) through the C interface, on
// the generated demo kit: the refusals, a configuration with only the options set against
// le_utt_create, the paste mode chosen against the environment, and the teeth stage armed at
// creation.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "demo_kit.h"
#include "le/le.hpp"
#include "test_util.h"
#include "wav_util.h"

namespace {

using Clock = std::chrono::steady_clock;

using namespace demo_kit;

class UttConfig : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::unsetenv("W2V_ONNX");  // every session here names its encoder
    ctx_ = le_create(kBundle.c_str(), "b1", 0, nullptr);
    ASSERT_NE(ctx_, nullptr) << le_last_error();
  }
  static void TearDownTestSuite() {
    le_destroy(ctx_);
    ctx_ = nullptr;
  }
  static le_utt_config config() {
    le_utt_config c;
    le_utt_config_init(&c);
    c.opts.motion_dir = kA2x.c_str();
    c.opts.steady_model = "-";
    c.speech_encoder = encoder_.c_str();
    return c;
  }
  static le_ctx* ctx_;
  static const std::string encoder_;
};
le_ctx* UttConfig::ctx_ = nullptr;
const std::string UttConfig::encoder_ = kA2x + "/w2v.onnx";

bool waitReady(le_utt* u) {
  const auto end = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < end) {
    const int r = le_utt_ready(u);
    if (r != 0) return r == 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST_F(UttConfig, InitAndRefusals) {
  le_utt_config c;
  std::memset(&c, 0x5a, sizeof c);
  le_utt_config_init(&c);
  EXPECT_EQ(c.struct_size, sizeof(le_utt_config));
  EXPECT_EQ(c.opts.motion_dir, nullptr);
  EXPECT_EQ(c.opts.threads, 0);
  EXPECT_EQ(c.opts.silence_timeout, 0.0);
  EXPECT_EQ(c.speech_encoder, nullptr);
  EXPECT_EQ(c.pipelined_paste, -1);
  EXPECT_EQ(c.teeth, 0);
  EXPECT_EQ(c.idle_while_listening, 0);
  le_utt_config_init(nullptr);

  const std::string known = std::to_string(sizeof(le_utt_config));
  struct Case {
    const char* what;
    size_t size;
    int32_t pipelined;
    const char* motionDir;
    std::string want;
  } cases[] = {
      {"size 0", 0, -1, kA2x.c_str(),
       "le_utt_create_with: struct_size 0 is not a size this build knows (" + known +
           "): fill the struct with le_utt_config_init"},
      {"smaller than the first version", sizeof(size_t) + sizeof(le_utt_opts), -1, kA2x.c_str(),
       "le_utt_create_with: struct_size " + std::to_string(sizeof(size_t) + sizeof(le_utt_opts)) +
           " is not a size this build knows (" + known +
           "): fill the struct with le_utt_config_init"},
      {"one byte short", sizeof(le_utt_config) - 1, -1, kA2x.c_str(),
       "le_utt_create_with: struct_size " + std::to_string(sizeof(le_utt_config) - 1) +
           " is not a size this build knows (" + known +
           "): fill the struct with le_utt_config_init"},
      {"a later version's", sizeof(le_utt_config) + 8, -1, kA2x.c_str(),
       "le_utt_create_with: struct_size " + std::to_string(sizeof(le_utt_config) + 8) +
           " is not a size this build knows (" + known +
           "): fill the struct with le_utt_config_init"},
      {"paste mode 2", sizeof(le_utt_config), 2, kA2x.c_str(),
       "le_utt_create_with: pipelined_paste 2 is none of -1, 0, 1"},
      {"paste mode -2", sizeof(le_utt_config), -2, kA2x.c_str(),
       "le_utt_create_with: pipelined_paste -2 is none of -1, 0, 1"},
      {"no motion directory", sizeof(le_utt_config), -1, nullptr,
       "le_utt_create_with: opts.motion_dir required"},
  };
  for (const Case& k : cases) {
    le_utt_config cfg = config();
    cfg.struct_size = k.size;
    cfg.pipelined_paste = k.pipelined;
    cfg.opts.motion_dir = k.motionDir;
    EXPECT_EQ(le_utt_create_with(ctx_, &cfg), nullptr) << k.what;
    EXPECT_EQ(std::string(le_utt_last_error()), k.want) << k.what;
  }
  const le_utt_config cfg = config();
  EXPECT_EQ(le_utt_create_with(nullptr, &cfg), nullptr);
  EXPECT_STREQ(le_utt_last_error(), "le_utt_create_with: NULL ctx/cfg");
  EXPECT_EQ(le_utt_create_with(ctx_, nullptr), nullptr);
  EXPECT_STREQ(le_utt_last_error(), "le_utt_create_with: NULL ctx/cfg");
  // A success clears the text.
  le::own::Utt u(le_utt_create_with(ctx_, &cfg));
  ASSERT_NE(u.get(), nullptr) << le_utt_last_error();
  EXPECT_STREQ(le_utt_last_error(), "");
  int w = -1, h = -1;
  EXPECT_EQ(le_utt_frame_size(u.get(), &w, &h), 1);
  EXPECT_EQ(w, le_width(ctx_));
  EXPECT_EQ(h, le_height(ctx_));
  EXPECT_EQ(le_utt_frame_size(nullptr, &w, &h), 0);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(le_utt_frame_size(u.get(), nullptr, nullptr), 1);
}

// le_utt_pull_frame_wait: a frame as soon as one is ready, nothing (after waiting) while none
// comes. None comes while an A2X utterance listens without idle frames.
TEST_F(UttConfig, PullFrameWait) {
  const le_utt_config cfg = config();
  le::own::Utt u(le_utt_create_with(ctx_, &cfg));
  ASSERT_NE(u.get(), nullptr) << le_utt_last_error();
  std::vector<uint8_t> buf(static_cast<size_t>(le_width(ctx_)) * le_height(ctx_) * 3);
  le_utt_frame_info info{};
  EXPECT_EQ(le_utt_pull_frame_wait(nullptr, buf.data(), buf.size(), &info, 10), 0);
  EXPECT_STREQ(le_utt_last_error(), "le_utt_pull_frame_wait: bad args");
  EXPECT_EQ(le_utt_pull_frame_wait(u.get(), nullptr, buf.size(), &info, 10), 0);
  EXPECT_STREQ(le_utt_last_error(), "le_utt_pull_frame_wait: bad args");
  ASSERT_TRUE(waitReady(u.get())) << le_utt_last_error();
  ASSERT_EQ(le_utt_pull_frame_wait(u.get(), buf.data(), buf.size(), &info, 60000), 1);
  EXPECT_EQ(info.kind, LE_UTT_IDLE);
  EXPECT_EQ(le_utt_pull_frame_wait(u.get(), buf.data(), 16, &info, 60000), 0);  // short buffer
  EXPECT_STREQ(le_utt_last_error(), "le_utt_pull_frame: buffer too small");
  for (size_t i = 0; i < 16000; i += 320) le_utt_push_audio(u.get(), speech().data() + i, 320);
  le_utt_end_utterance(u.get());
  le_utt_stats st{};
  for (auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end;) {
    le_utt_get_stats(u.get(), &st);
    if (st.state == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(st.state, 1);
  while (le_utt_pull_frame(u.get(), buf.data(), buf.size(), &info) == 1) {
  }
  // Still listening: nothing comes, and the call waited for it. The first speech frame may be
  // finished at any moment, also during the wait: then the call returns it at once.
  bool first = false;
  le_utt_get_stats(u.get(), &st);
  if (st.state == 1) {
    const auto t0 = Clock::now();
    if (le_utt_pull_frame_wait(u.get(), buf.data(), buf.size(), &info, 60) == 1) {
      first = true;
    } else {
      EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(55));
      first = le_utt_pull_frame_wait(u.get(), buf.data(), buf.size(), &info, 0) == 1;
    }
  }
  // The first speech frame, as soon as it is ready.
  while (!first || info.kind == LE_UTT_IDLE) {
    ASSERT_EQ(le_utt_pull_frame_wait(u.get(), buf.data(), buf.size(), &info, 60000), 1);
    first = true;
  }
  EXPECT_EQ(info.kind, LE_UTT_SPEECH);
  EXPECT_EQ(info.seq, 0);
}

// One frame's record and a hash of its pixels.
struct Frame {
  le_utt_frame_info info;
  uint64_t hash;
  bool operator==(const Frame& o) const {
    return info.index == o.info.index && info.kind == o.info.kind && info.srcIdx == o.info.srcIdx &&
           info.seq == o.info.seq && hash == o.hash;
  }
};

uint64_t fnv1a(const std::vector<uint8_t>& b) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t c : b) h = (h ^ c) * 1099511628211ull;
  return h;
}

// A run that does not depend on timing (as the Python binding's comparison does it): frames
// rendered singly, no silence timeout, the clip pushed once the first idle frame waits in the
// ring (production pauses there, so the utterance starts at driver frame 1), every frame
// pulled with le_utt_pull_frame_wait until four idle frames follow the utterance.
std::vector<Frame> timingFreeRun(le_utt* u, size_t frameBytes) {
  std::vector<Frame> out;
  if (!waitReady(u)) return out;
  for (auto end = Clock::now() + std::chrono::seconds(30);
       le_utt_frames_available(u) < 1 && Clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (size_t i = 0; i < 16000; i += 320) le_utt_push_audio(u, speech().data() + i, 320);
  le_utt_end_utterance(u);
  std::vector<uint8_t> buf(frameBytes);
  int idleAfter = 0;
  bool spoke = false;
  for (auto end = Clock::now() + std::chrono::seconds(120); idleAfter < 4 && Clock::now() < end;) {
    Frame f{};
    if (le_utt_pull_frame_wait(u, buf.data(), buf.size(), &f.info, 100) != 1) continue;
    f.hash = fnv1a(buf);
    out.push_back(f);
    spoke |= f.info.kind == LE_UTT_SPEECH;
    idleAfter = spoke && f.info.kind == LE_UTT_IDLE ? idleAfter + 1 : 0;
  }
  return out;
}

TEST_F(UttConfig, OnlyOptionsBehavesAsCreate) {
  const size_t bytes = static_cast<size_t>(le_width(ctx_)) * le_height(ctx_) * 3;
  le_utt_config cfg = config();
  cfg.opts.silence_timeout = -1;
  ::setenv("W2V_ONNX", encoder_.c_str(), 1);  // for le_utt_create
  std::vector<Frame> viaCreate, viaConfig;
  {
    le::own::Utt u(le_utt_create(ctx_, &cfg.opts));
    ASSERT_NE(u.get(), nullptr) << le_utt_last_error();
    viaCreate = timingFreeRun(u.get(), bytes);
  }
  cfg.speech_encoder = nullptr;  // W2V_ONNX, as le_utt_create
  {
    le::own::Utt u(le_utt_create_with(ctx_, &cfg));
    ASSERT_NE(u.get(), nullptr) << le_utt_last_error();
    viaConfig = timingFreeRun(u.get(), bytes);
  }
  ::unsetenv("W2V_ONNX");
  int speech = 0;
  for (const Frame& f : viaCreate) speech += f.info.kind == LE_UTT_SPEECH;
  EXPECT_GE(speech, 10);
  ASSERT_EQ(viaCreate.size(), viaConfig.size());
  for (size_t i = 0; i < viaCreate.size(); ++i) EXPECT_TRUE(viaCreate[i] == viaConfig[i]) << i;
}

// The stage report's line says which paste mode the session runs ("pipe=0" or "pipe=1").
struct Lines {
  std::mutex mu;
  std::vector<std::string> all;
  static void take(int, const char* line, void* user) {
    auto* self = static_cast<Lines*>(user);
    std::lock_guard<std::mutex> lock(self->mu);
    self->all.push_back(line);
  }
  std::string stageLine() {
    std::lock_guard<std::mutex> lock(mu);
    for (const std::string& l : all)
      if (l.rfind("[le_utt-stage]", 0) == 0) return l;
    return "";
  }
};

// teeth = 1 arms the stage at creation from the context's bundle, in the paste mode the
// configuration chose whatever LE_UTT_PIPELINE_PASTE says; speech then borrows teeth.
TEST_F(UttConfig, TeethAtCreationInTheChosenPasteMode) {
  for (int pipelined : {0, 1}) {
    SCOPED_TRACE(pipelined);
    le_test::ScopedEnv env("LE_UTT_PIPELINE_PASTE", pipelined ? "0" : "1");
    le_test::ScopedEnv report("LE_UTT_STAGE_REPORT", "1");
    Lines lines;
    le_set_log_callback(&Lines::take, &lines);
    le_utt_config cfg = config();
    cfg.teeth = 1;
    cfg.pipelined_paste = pipelined;
    le::own::Utt u(le_utt_create_with(ctx_, &cfg));
    ASSERT_NE(u.get(), nullptr) << le_utt_last_error();
    EXPECT_EQ(le_utt_tessera_stats(u.get(), nullptr, nullptr, nullptr, 0), 1);
    char corpus[8] = "";
    EXPECT_EQ(le_utt_tessera_geometry(u.get(), corpus, sizeof corpus), 1);
    EXPECT_STREQ(corpus, "v1");
    ASSERT_TRUE(waitReady(u.get())) << le_utt_last_error();
    for (size_t i = 0; i < 16000; i += 320) le_utt_push_audio(u.get(), speech().data() + i, 320);
    le_utt_end_utterance(u.get());
    std::vector<uint8_t> buf(static_cast<size_t>(le_width(ctx_)) * le_height(ctx_) * 3);
    int speechFrames = 0, idleAfter = 0;
    for (auto end = Clock::now() + std::chrono::seconds(120);
         idleAfter < 1 && Clock::now() < end;) {
      le_utt_frame_info f{};
      if (le_utt_pull_frame_wait(u.get(), buf.data(), buf.size(), &f, 100) != 1) continue;
      speechFrames += f.kind == LE_UTT_SPEECH;
      idleAfter = speechFrames > 0 && f.kind == LE_UTT_IDLE;
    }
    EXPECT_GE(speechFrames, 10);
    uint64_t borrowed = 0;
    char text[256] = "";
    EXPECT_EQ(le_utt_tessera_stats(u.get(), &borrowed, nullptr, text, sizeof text), 1) << text;
    EXPECT_GE(borrowed, static_cast<uint64_t>(speechFrames));
    u.reset();
    le_set_log_callback(nullptr, nullptr);
    const std::string line = lines.stageLine();
    EXPECT_NE(line.find("pipe=" + std::to_string(pipelined)), std::string::npos) << line;
  }
}

// A bundle without the tessera members: teeth = 1 fails the creation with the members' text.
TEST_F(UttConfig, TeethWithoutMembersFailsTheCreation) {
  le_test::TempDir t;
  DIR* d = opendir(kBundle.c_str());
  ASSERT_NE(d, nullptr);
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name.rfind("tessera_", 0) == 0) continue;
    ASSERT_EQ(symlink((kBundle + "/" + name).c_str(), (t / name).c_str()), 0) << name;
  }
  closedir(d);
  const le::own::Ctx bare(le_create(t.path().c_str(), "b1", 0, nullptr));
  ASSERT_TRUE(bare) << le_last_error();
  le_utt_config cfg = config();
  cfg.teeth = 1;
  EXPECT_EQ(le_utt_create_with(bare.get(), &cfg), nullptr);
  const std::string err = le_utt_last_error();
  EXPECT_EQ(err.rfind("le_utt_create_with: missing teeth member(s): bank_track (", 0), 0u) << err;
  cfg.teeth = 0;  // the same bundle without the stage is fine
  le::own::Utt u(le_utt_create_with(bare.get(), &cfg));
  EXPECT_NE(u.get(), nullptr) << le_utt_last_error();
}

}  // namespace
