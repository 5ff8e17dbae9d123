// The utterance session's teeth stage through the C interface, on the generated demo kit:
// attach refusals, the queries, and speech through the stage in both modes (inline on the main
// loop, pipelined on the teeth thread) with order, continuity, skips, interrupts, re-attach
// and destruction during speech.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "demo_kit.h"
#include "le/le.h"
#include "le/le.hpp"
#include "le/le_tessera.h"
#include "tessera/le_tessera_stream.h"
#include "test_util.h"
#include "utt_host.h"
#include "wav_util.h"

namespace {

using Clock = std::chrono::steady_clock;

using namespace demo_kit;

// The kit's members as a host hands them over: read through the C functions, the bank track
// decoded and put in donor-slot order.
struct Members {
  le::own::TesseraMembers h;
  std::vector<uint8_t> bands;
  std::vector<int32_t> stamp;
};

const Members& members() {
  static Members* m = [] {
    auto* k = new Members;
    char err[512] = "";
    k->h.reset(le_tessera_members_open(kBundle.c_str(), err, sizeof err));
    if (!k->h) ADD_FAILURE() << err;
    if (!k->h) return k;
    std::ifstream f(le_tessera_members_bank_track_path(k->h.get()), std::ios::binary);
    const std::string track((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const int n = le_tessera_members_n_donors(k->h.get());
    std::vector<int> order(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
    const std::vector<uint8_t> inTrackOrder = le::tessera::decodeBankTrack(
        reinterpret_cast<const uint8_t*>(track.data()), track.size(), n,
        le_tessera_members_band_h(k->h.get()), le_tessera_members_band_w(k->h.get()), order);
    k->bands.resize(le_tessera_members_band_bytes(k->h.get()));
    if (le_tessera_members_reorder(k->h.get(), inTrackOrder.data(), k->bands.data(), err,
                                   sizeof err))
      ADD_FAILURE() << err;
    const int32_t* st = le_tessera_members_stamp(k->h.get());
    k->stamp.assign(st, st + 12);
    return k;
  }();
  return *m;
}

// One attach with the kit's members, with a few of them replaced.
struct Attach {
  const uint8_t* bands;
  int n;
  const double *cent, *canon, *aperture;
  const int32_t* stamp;
  const uint8_t* pt;
  int ptLen;
  const char *headJson, *manifest;

  Attach() {
    const Members& m = members();
    bands = m.bands.data();
    n = le_tessera_members_n_donors(m.h.get());
    cent = le_tessera_members_cent(m.h.get());
    canon = le_tessera_members_c_canon(m.h.get());
    aperture = le_tessera_members_aperture(m.h.get());
    stamp = m.stamp.data();
    pt = le_tessera_members_head_pt(m.h.get());
    ptLen = static_cast<int>(le_tessera_members_head_pt_len(m.h.get()));
    headJson = le_tessera_members_head_json(m.h.get());
    manifest = le_tessera_members_manifest_json(m.h.get());
  }
  int run(le_utt* u, char* err, int errLen) const {
    return le_utt_tessera_attach(u, bands, n, cent, canon, aperture, stamp, pt, ptLen, headJson,
                                 manifest, err, errLen);
  }
  std::string fails(le_utt* u) const {
    char err[1024];
    std::memset(err, 'x', sizeof err);
    if (run(u, err, sizeof err) != 1) return "(armed)";
    return err;
  }
};

using UttOwner = le::own::Utt;

class Teeth : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* w2v = std::getenv("W2V_ONNX");
    if (!w2v || !*w2v) ::setenv("W2V_ONNX", (kA2x + "/w2v.onnx").c_str(), 1);
    ctx_ = le_create(kBundle.c_str(), "b1", 0, nullptr);
    ASSERT_NE(ctx_, nullptr) << le_last_error();
    ASSERT_NE(members().h.get(), nullptr);
  }
  static void TearDownTestSuite() {
    le_destroy(ctx_);
    ctx_ = nullptr;
  }
  // A session on the kit's A2X engine; `pipelined` picks the paste mode and so the stage's.
  static le_utt* open(bool pipelined, const std::string& dir = kA2x, double silence = 0) {
    ::setenv("LE_UTT_PIPELINE_PASTE", pipelined ? "1" : "0", 1);
    le_utt_opts o{};
    o.motion_dir = dir.c_str();
    o.ramp_frames = 6;
    o.silence_timeout = silence;
    o.steady_model = "-";
    le_utt* u = le_utt_create(ctx_, &o);
    ::unsetenv("LE_UTT_PIPELINE_PASTE");
    return u;
  }
  static le_ctx* ctx_;
};
le_ctx* Teeth::ctx_ = nullptr;

int stats(le_utt* u, uint64_t* b, uint64_t* s, std::string* text) {
  char buf[256];
  std::memset(buf, 'x', sizeof buf);
  const int r = le_utt_tessera_stats(u, b, s, buf, sizeof buf);
  if (text) *text = buf;
  return r;
}

TEST_F(Teeth, AttachRefusalsLeaveTheSessionUnchanged) {
  UttOwner u{open(false)};
  ASSERT_NE(u.get(), nullptr) << le_utt_last_error();
  const std::string nullMember =
      "le_utt_tessera_attach: a required member is null \u2014 this ABI has no partial-attach "
      "state";
  Attach nullHead;
  nullHead.headJson = nullptr;
  nullHead.n = 0;  // the null member is reported first
  Attach noDonors;
  noDonors.n = 0;
  // Counts above the bank cap: refused before a byte of the caller's bank is read (the bank
  // holds fewer bands than these counts promise).
  Attach overCap, farOverCap;
  overCap.n = 1025;
  farOverCap.n = 5000;
  Attach nullBands;
  nullBands.bands = nullptr;
  std::vector<int32_t> wide = members().stamp;
  wide[0] = wide[1] = 512;
  Attach canvas512;
  canvas512.stamp = wide.data();
  std::vector<int32_t> flat = members().stamp;
  flat[4] = 0;  // window_w
  Attach badStamp;
  badStamp.stamp = flat.data();
  Attach badHead;
  badHead.headJson = "{}";
  struct Case {
    const char* name;
    const Attach* a;
    le_utt* u;
    std::string want;  // whole text, or a prefix ending in '*'
  } cases[] = {
      {"null session", &noDonors, nullptr, "le_utt_tessera_attach: null session"},
      {"null head_json", &nullHead, u.get(), nullMember},
      {"null bands", &nullBands, u.get(), nullMember},
      {"n_donors 0", &noDonors, u.get(), "le_utt_tessera_attach: n_donors <= 0"},
      {"n_donors 1025", &overCap, u.get(), "le_utt_tessera_attach: n_donors=1025 (at most 1024)"},
      {"n_donors 5000", &farOverCap, u.get(),
       "le_utt_tessera_attach: n_donors=5000 (at most 1024)"},
      {"stamp", &badStamp, u.get(),
       "le_utt_tessera_attach: teeth: GeometryStamp incoherent: window dims must be positive;*"},
      {"canvas", &canvas512, u.get(),
       "le_utt_tessera_attach: bank canvas 512x512 != this bundle's render crop " +
           std::to_string(le_crop(ctx_))},
      {"head config", &badHead, u.get(),
       "le_utt_tessera_attach: teeth: tessera_head.v1 config lacks the retrieval/temporal*"},
  };
  for (const Case& c : cases) {
    const std::string got = c.a->fails(c.u);
    if (c.want.back() == '*')
      EXPECT_EQ(got.rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << c.name << ": " << got;
    else
      EXPECT_EQ(got, c.want) << c.name;
    uint64_t b = 7, s = 7;
    std::string text;
    EXPECT_EQ(stats(u.get(), &b, &s, &text), 0) << c.name;
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(text, "");
    char g[8] = "zz";
    EXPECT_EQ(le_utt_tessera_geometry(u.get(), g, sizeof g), 0);
    EXPECT_STREQ(g, "");
  }
  // Short error buffers: the first err_len - 1 bytes and a terminating 0; none written for 0.
  char err[12];
  std::memset(err, 'x', sizeof err);
  EXPECT_EQ(noDonors.run(u.get(), err, 10), 1);
  EXPECT_STREQ(err, "le_utt_te");
  EXPECT_EQ(err[10], 'x');
  EXPECT_EQ(noDonors.run(u.get(), err, 1), 1);
  EXPECT_EQ(err[0], 0);
  err[0] = 'q';
  EXPECT_EQ(noDonors.run(u.get(), err, 0), 1);
  EXPECT_EQ(err[0], 'q');
  EXPECT_EQ(noDonors.run(u.get(), nullptr, 100), 1);
}

TEST_F(Teeth, AttachRefusesWithoutTargetKeypoints) {
  le_test::TempDir noTargets;
  UttOwner u{open(false, noTargets.path())};
  ASSERT_NE(u.get(), nullptr) << le_utt_last_error();
  EXPECT_EQ(Attach().fails(u.get()),
            "le_utt_tessera_attach: xs_target.bin is absent or the wrong length, so this "
            "bundle's corpus pi frame cannot be identified \u2014 refusing to arm the borrow "
            "against the manifest's compose-field geometry");
  EXPECT_EQ(stats(u.get(), nullptr, nullptr, nullptr), 0);
  // One of the wrong length reads as absent.
  {
    std::ofstream f(noTargets.path() + "/xs_target.bin", std::ios::binary);
    const float v[63 * 3] = {};
    f.write(reinterpret_cast<const char*>(v), sizeof v);
  }
  UttOwner w{open(false, noTargets.path())};
  ASSERT_NE(w.get(), nullptr) << le_utt_last_error();
  EXPECT_EQ(Attach().fails(w.get()).rfind("le_utt_tessera_attach: xs_target.bin is absent", 0), 0u);
}

TEST_F(Teeth, QueriesAfterAttach) {
  EXPECT_EQ(le_utt_tessera_stats(nullptr, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(le_utt_tessera_synth_w(nullptr, nullptr, nullptr, nullptr), 0);
  char g[8];
  EXPECT_EQ(le_utt_tessera_geometry(nullptr, g, sizeof g), 0);
  for (bool pipelined : {false, true}) {
    UttOwner u{open(pipelined)};
    ASSERT_NE(u.get(), nullptr) << le_utt_last_error();
    char err[512] = "";
    ASSERT_EQ(Attach().run(u.get(), err, sizeof err), 0) << err;
    uint64_t b = 7, s = 7;
    std::string text;
    EXPECT_EQ(stats(u.get(), &b, &s, &text), 1);
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(text, "");
    char corpus[8] = "";
    EXPECT_EQ(le_utt_tessera_geometry(u.get(), corpus, sizeof corpus), 1);
    EXPECT_STREQ(corpus, "v1");
    char one[2] = {'a', 'b'};
    EXPECT_EQ(le_utt_tessera_geometry(u.get(), one, 1), 1);
    EXPECT_EQ(one[0], 0);
    EXPECT_EQ(one[1], 'b');
    EXPECT_EQ(le_utt_tessera_geometry(u.get(), nullptr, 8), 0);
    EXPECT_EQ(le_utt_tessera_geometry(u.get(), corpus, 0), 0);
    double mean = -5;
    EXPECT_EQ(le_utt_tessera_synth_w(u.get(), &mean, nullptr, nullptr), 0);
    EXPECT_EQ(mean, -5);
    // A second attach replaces the first.
    ASSERT_EQ(Attach().run(u.get(), err, sizeof err), 0) << err;
    EXPECT_EQ(stats(u.get(), nullptr, nullptr, nullptr), 1);
  }
}

// The session's host, with room for a frame of any kit size.
struct Host : utt_test::UttHost {
  explicit Host(le_utt* utt) : UttHost(utt, static_cast<size_t>(1) << 24) {}
  // Pushes the kit's speech from `from` to `to`.
  void push(size_t from, size_t to) { UttHost::push(speech(), from, to); }
};

// Consecutive driver frames and indices, seq 0, 1, 2, ... within each utterance, and after each
// utterance's speech exactly `ramp` ramp frames before the next idle frame. `cuts` are the
// positions after which an interrupt may break the driver-frame chain.
void checkOrder(const std::vector<le_utt_frame_info>& fr, int NT, int ramp,
                const std::vector<size_t>& cuts) {
  int seq = -1, ramps = -1;
  for (size_t i = 0; i < fr.size(); ++i) {
    const le_utt_frame_info& f = fr[i];
    bool cut = false;
    for (size_t c : cuts) cut |= c == i;
    if (i && !cut) {
      EXPECT_EQ(f.index, fr[i - 1].index + 1) << "frame " << i;
      EXPECT_EQ(f.srcIdx, (fr[i - 1].srcIdx + 1) % NT) << "frame " << i;
    }
    if (cut) seq = -1, ramps = -1;
    if (f.kind == LE_UTT_SPEECH) {
      EXPECT_EQ(f.seq, seq + 1) << "frame " << i;
      seq = f.seq;
      ramps = 0;
    } else if (f.kind == LE_UTT_RAMP) {
      if (ramps >= 0) ++ramps;
      seq = -1;
    } else {
      if (ramps > 0 && !cut) {
        EXPECT_EQ(ramps, ramp) << "ramp before frame " << i;
      }
      ramps = -1;
      seq = -1;
    }
  }
}

// Pulls frames while the teeth stage works, for at most 60 s; the stage's last state.
int pullWhileStageWorks(Host& h, uint64_t* b, uint64_t* s, std::string* text) {
  const auto end = Clock::now() + std::chrono::seconds(60);
  int r = 1;
  while (Clock::now() < end && (r = stats(h.u, b, s, text)) == 1) {
    if (!h.pullOne()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return r;
}

class TeethModes : public Teeth, public testing::WithParamInterface<bool> {};

TEST_P(TeethModes, SpeechThroughTheStageInOrderOverUtterancesAndInterrupts) {
  UttOwner u{open(GetParam())};
  ASSERT_NE(u.get(), nullptr) << le_utt_last_error();
  char err[512] = "";
  ASSERT_EQ(Attach().run(u.get(), err, sizeof err), 0) << err;
  Host h(u.get());
  ASSERT_TRUE(h.waitReady());
  // A whole utterance (under a second: the sanitizer builds run this too).
  h.push(0, 12000);
  le_utt_end_utterance(u.get());
  ASSERT_GT(h.pullUtterance(), 0);
  // An interrupt in mid-speech: the next frame shows the driver frame after the last pulled
  // one, and no frame rendered before the interrupt appears.
  h.push(0, 16000);
  ASSERT_TRUE(h.pullUntil([](const le_utt_frame_info& f) { return f.seq == 5; }, 60));
  const size_t cut = h.frames.size();
  const le_utt_frame_info last = h.frames.back();
  le_utt_interrupt(u.get());
  ASSERT_TRUE(h.pullUntil([](const le_utt_frame_info& f) { return f.kind == LE_UTT_IDLE; }, 30));
  EXPECT_EQ(h.frames[cut].srcIdx, (last.srcIdx + 1) % le_nt(ctx_));
  EXPECT_EQ(h.frames[cut].kind, LE_UTT_RAMP);
  EXPECT_EQ(h.frames[cut].index, last.index + 1);
  // A third utterance after the interrupt.
  h.push(16000, 16000 + 12000);
  le_utt_end_utterance(u.get());
  ASSERT_GT(h.pullUtterance(), 0);
  checkOrder(h.frames, le_nt(ctx_), 6, {cut});

  size_t crops = 0;
  for (const auto& f : h.frames) crops += f.kind != LE_UTT_IDLE;
  uint64_t b = 0, s = 0;
  std::string text;
  EXPECT_EQ(stats(u.get(), &b, &s, &text), 1) << text;
  EXPECT_EQ(s, 0u) << text;
  EXPECT_GE(b, crops);  // every delivered crop went through the borrow
  double mean = -1, mx = -1;
  uint64_t n = 0;
  EXPECT_EQ(le_utt_tessera_synth_w(u.get(), &mean, &mx, &n), 1);
  EXPECT_GE(n, 1u);
  EXPECT_GE(mx, mean);
}

// A stamp with a one-pixel pad: a frame whose mouth sits off the bank's centroid by more than
// that is skipped ("shift-out-of-range"). Inline, the skip fails the stage and delivery stops;
// pipelined, the frame goes on as rendered and the stage keeps working.
TEST_P(TeethModes, SkippedFrame) {
  const bool pipelined = GetParam();
  UttOwner u{open(pipelined)};
  ASSERT_NE(u.get(), nullptr) << le_utt_last_error();
  std::vector<int32_t> tight = members().stamp;
  tight[6] = 1;  // pad
  Attach a;
  a.stamp = tight.data();
  char err[512] = "";
  ASSERT_EQ(a.run(u.get(), err, sizeof err), 0) << err;
  Host h(u.get());
  ASSERT_TRUE(h.waitReady());
  h.push(0, 16000);
  le_utt_end_utterance(u.get());
  uint64_t b = 0, s = 0;
  std::string text;
  if (pipelined) {
    ASSERT_GT(h.pullUtterance(), 0);
    EXPECT_EQ(stats(u.get(), &b, &s, &text), 1);
    ASSERT_GE(s, 1u) << "no frame was skipped: the test's premise failed";
    EXPECT_TRUE(text == "shift-out-of-range" || text == "empty-pi") << text;
    checkOrder(h.frames, le_nt(ctx_), 6, {});
    return;
  }
  // Inline: pull until the stage fails, then the ring runs dry and stays dry.
  const int r = pullWhileStageWorks(h, &b, &s, &text);
  ASSERT_EQ(r, -1) << "no frame was skipped: the test's premise failed";
  EXPECT_EQ(s, 1u);
  EXPECT_TRUE(text == "shift-out-of-range" || text == "empty-pi") << text;
  while (h.pullOne()) {
  }
  const size_t seen = h.frames.size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(le_utt_frames_available(u.get()), 0);
  EXPECT_EQ(h.frames.size(), seen);
  checkOrder(h.frames, le_nt(ctx_), 6, {});
  // A fresh attach clears the failure and frames flow again.
  ASSERT_EQ(Attach().run(u.get(), err, sizeof err), 0) << err;
  EXPECT_EQ(stats(u.get(), &b, &s, &text), 1);
  EXPECT_EQ(s, 0u);
  EXPECT_TRUE(h.pullUntil([](const le_utt_frame_info&) { return true; }, 30));
}

// A pass that throws in mid-utterance (an allocation failure, say), injected at the tenth
// crop-bearing frame. In both modes the stage fails with the exception's text: the frame that
// met the fault and the one the pass held are never delivered, nothing more is delivered
// (idle frames included) while the loop still answers, and a fresh attach recovers.
std::atomic<bool> g_faultArmed{false};
const char* const kInjected = "injected fault: the teeth pass could not allocate its frame";

void throwAtFrame10(int frame) {
  if (frame == 10 && g_faultArmed.exchange(false)) throw std::runtime_error(kInjected);
}

struct FaultHook {
  FaultHook() {
    g_faultArmed = true;
    le::tessera::setPushFaultHook(throwAtFrame10);
  }
  ~FaultHook() { le::tessera::setPushFaultHook(nullptr); }
};

TEST_P(TeethModes, PassThrowsMidUtterance) {
  UttOwner u{open(GetParam())};
  ASSERT_NE(u.get(), nullptr) << le_utt_last_error();
  char err[512] = "";
  ASSERT_EQ(Attach().run(u.get(), err, sizeof err), 0) << err;
  FaultHook hook;
  Host h(u.get());
  ASSERT_TRUE(h.waitReady());
  h.push(0, 16000);
  le_utt_end_utterance(u.get());
  uint64_t b = 0, s = 0;
  std::string text;
  const int r = pullWhileStageWorks(h, &b, &s, &text);
  ASSERT_EQ(r, -1) << "the stage never failed";
  EXPECT_EQ(text, kInjected);
  EXPECT_FALSE(g_faultArmed.load());
  EXPECT_EQ(s, 0u);
  EXPECT_LE(b, 9u);
  // Frames finished before the fault may still be on their way to the ring (slowly, under a
  // sanitizer): the last of them, seq 8, must arrive; then nothing may follow it.
  const auto isSeq8 = [](const le_utt_frame_info& f) {
    return f.kind == LE_UTT_SPEECH && f.seq == 8;
  };
  if (std::none_of(h.frames.begin(), h.frames.end(), isSeq8)) {
    EXPECT_TRUE(h.pullUntil(isSeq8, 60)) << "a frame finished before the fault was lost";
  }
  for (auto quiet = Clock::now() + std::chrono::milliseconds(500); Clock::now() < quiet;) {
    if (h.pullOne())
      quiet = Clock::now() + std::chrono::milliseconds(500);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int lastSeq = -1;
  for (const le_utt_frame_info& f : h.frames)
    if (f.kind == LE_UTT_SPEECH) lastSeq = std::max(lastSeq, f.seq);
  EXPECT_EQ(lastSeq, 8) << "the held frame or the faulting one was delivered";
  checkOrder(h.frames, le_nt(ctx_), 6, {});
  // Dry from now on, though the loop still runs: an interrupt returns and nothing appears.
  const size_t seen = h.frames.size();
  le_utt_interrupt(u.get());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(le_utt_frames_available(u.get()), 0);
  EXPECT_FALSE(h.pullOne());
  EXPECT_EQ(h.frames.size(), seen);
  EXPECT_EQ(stats(u.get(), nullptr, nullptr, &text), -1);
  EXPECT_EQ(text, kInjected);
  // A fresh attach clears the failure; the next utterance borrows teeth again.
  ASSERT_EQ(Attach().run(u.get(), err, sizeof err), 0) << err;
  EXPECT_EQ(stats(u.get(), &b, &s, &text), 1);
  EXPECT_EQ(b, 0u);
  EXPECT_EQ(text, "");
  h.frames.clear();
  h.push(0, 16000);
  le_utt_end_utterance(u.get());
  ASSERT_GT(h.pullUtterance(), 0);
  EXPECT_EQ(stats(u.get(), &b, &s, &text), 1) << text;
  EXPECT_GE(b, 10u);
}

// Attaching again while frames flow and destroying the session in mid-speech: no crash, no
// hang, no leak (the sanitizer builds run this too).
TEST_P(TeethModes, ReattachAndDestroyDuringSpeech) {
  UttOwner u{open(GetParam())};
  ASSERT_NE(u.get(), nullptr) << le_utt_last_error();
  char err[512] = "";
  ASSERT_EQ(Attach().run(u.get(), err, sizeof err), 0) << err;
  Host h(u.get());
  ASSERT_TRUE(h.waitReady());
  h.push(0, 16000 * 2);
  // An attach drops the frame the stage holds at that moment, so one speech sequence number
  // may be missing after each: wait for the first at or past each mark.
  const auto speechFrom = [](int seq) {
    return [seq](const le_utt_frame_info& f) { return f.kind == LE_UTT_SPEECH && f.seq >= seq; };
  };
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(h.pullUntil(speechFrom(4 + 8 * k), 60));
    ASSERT_EQ(Attach().run(u.get(), err, sizeof err), 0) << err;
  }
  ASSERT_TRUE(h.pullUntil(speechFrom(30), 60));
  EXPECT_EQ(stats(u.get(), nullptr, nullptr, nullptr), 1);
  // Destroyed while speech is still being rendered and held.
  u.reset();
}

// Speech pushed right after an interrupt: the interrupt's ramp plays out whole while the next
// utterance is still listening. The stage holds each crop-bearing frame back by one, and no
// idle frame comes while an utterance listens, so the ramp's last frame must be handed on at
// the end of the ramp, not with the next utterance's first speech frame. The new utterance
// gets less audio than the A2X engine looks ahead, and no silence timeout, so it cannot make a
// speech frame until the test ends it.
TEST_P(TeethModes, InterruptRampPlaysOutWhileTheNextUtteranceListens) {
  UttOwner u{open(GetParam(), kA2x, -1)};
  ASSERT_NE(u.get(), nullptr) << le_utt_last_error();
  char err[512] = "";
  ASSERT_EQ(Attach().run(u.get(), err, sizeof err), 0) << err;
  Host h(u.get());
  ASSERT_TRUE(h.waitReady());
  h.push(0, 32000);  // 2 s without an end: frames come as far as the look-ahead allows
  ASSERT_TRUE(h.pullUntil([](const le_utt_frame_info& f) { return f.seq == 5; }, 60));
  const size_t cut = h.frames.size();
  le_utt_interrupt(u.get());
  h.push(32000, 32000 + 4000);  // 250 ms: under the engine's look-ahead
  int ramps = 0;
  const bool played = h.pullUntil(
      [&](const le_utt_frame_info& f) { return f.kind == LE_UTT_RAMP && ++ramps == 4; }, 30);
  EXPECT_TRUE(played) << "ramp frames delivered after the interrupt: " << ramps;
  // The speech pushed after the interrupt started the next utterance, which listens.
  le_utt_stats st{};
  for (auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end;) {
    le_utt_get_stats(u.get(), &st);
    if (st.state == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(st.state, 1);
  for (size_t i = cut; i < h.frames.size(); ++i) {
    EXPECT_EQ(h.frames[i].kind, LE_UTT_RAMP) << "frame " << i;
    if (i > cut) {
      EXPECT_EQ(h.frames[i].srcIdx, (h.frames[i - 1].srcIdx + 1) % le_nt(ctx_));
    }
  }
  // Ended, the utterance speaks, and the stream stays in order.
  le_utt_end_utterance(u.get());
  ASSERT_GT(h.pullUtterance(), 0);
  checkOrder(h.frames, le_nt(ctx_), 6, {cut});
  EXPECT_EQ(stats(u.get(), nullptr, nullptr, nullptr), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, TeethModes, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) {
                           return i.param ? "pipelined" : "inline";
                         });

}  // namespace
