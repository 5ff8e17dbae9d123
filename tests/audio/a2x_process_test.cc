// Process-wide frontend state: which encoder is loaded, whether the short-window pair is found,
// and the lines printed once per process. Every case runs in a fresh child process (a death
// test that must exit with status 0); a failed check prints its reason and exits with 1.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "a2x_test_util.h"
#include "test_util.h"

namespace {

using a2x_test::countOf;
using a2x_test::fixture;

// Ends the child at the first failed check, because a gtest expectation that fails inside the
// child would not alter its exit status: the body always reaches exit(0). The parent sees only
// that status, so the condition and the reason go to stderr. `why` is evaluated only on failure
// and may be a C string or a std::string. The do/while form makes the macro one statement that
// needs its own semicolon.
#define CHILD_CHECK(cond, why)                                                     \
  do {                                                                             \
    if (!(cond)) {                                                                 \
      std::fprintf(stderr, "check failed at line %d: %s -- %s\n", __LINE__, #cond, \
                   std::string(why).c_str());                                      \
      std::exit(1);                                                                \
    }                                                                              \
  } while (0)

// Null removes the variable, while an empty string would leave it set but empty. setenv copies the
// text, so callers may pass c_str() of a temporary, as most IN_CHILD calls do.
void setW2v(const char* path) {
  if (path)
    setenv("W2V_ONNX", path, 1);
  else
    unsetenv("W2V_ONNX");
}

// Runs `body` in a fresh process with a clean A2X environment and W2V_ONNX = w2v.
// (The death-test style is set here, not in a static initializer: gtest's flag strings may
// not be constructed yet when this file's statics run.)
#define IN_CHILD(w2v, body)                                                                      \
  GTEST_FLAG_SET(death_test_style, "threadsafe");                                                \
  EXPECT_EXIT(                                                                                   \
      {                                                                                          \
        for (const char* v : {"LE_A2X_W2V_WIN_ONNX", "LE_A2X_W2V_HEAD_ONNX", "LE_A2X_W2V_RIGHT", \
                              "LE_A2X_CUDA", "LE_A2X_CUDA_ALL", "LE_A2X_SILENCE_PRIME"})         \
          unsetenv(v);                                                                           \
        setW2v(w2v);                                                                             \
        body;                                                                                    \
        std::exit(0);                                                                            \
      },                                                                                         \
      ::testing::ExitedWithCode(0), "")

// Frames out of an engine for a short clip, as a sanity check that it serves.
int framesOf(le_a2x* e) {
  // The clip has 19205 samples: 30 full frames of 640 plus 5 samples that open one more, hence the
  // 31 frames the tests expect. In pieces of 1000 it takes 20 pushes, the last of 205 samples.
  // streamClip finishes the stream, so each test calls this once per engine.
  const std::vector<float> clip = a2x_test::syntheticClip(30 * 640 + 5);
  return a2x_test::streamClip(e, clip, 1000, 8).frames();
}

// Head and tail enclose the encoder path. Tests search for the three joined together, so one
// changed character in the message, or a different path, gives a count of 0.
const std::string kNotDeployedHead =
    "[le_a2x] short-window audio frontend NOT DEPLOYED on this plane: neither "
    "LE_A2X_W2V_WIN_ONNX/LE_A2X_W2V_HEAD_ONNX are set nor is the pair beside $W2V_ONNX (";
const std::string kNotDeployedTail =
    ") as audio_encoder_fp16_window_{trunk,head}.onnx (legacy w2v_trunk32.onnx/w2v_head32.onnx)."
    " Serving the LEGACY 8s window \u2014 same reference quality, 2.8-3.9x the audio hop cost. "
    "Ship the pair beside the encoder (tools/export_w2v_window).\n";

// Rebuilds the success line, file sizes included, for an exact search. `lt` is "400" where the
// trunk length is known at load and "from-first-run" where it is symbolic. The line contains
// "short-window" once, which the tests below rely on when they count that phrase.
std::string loadedLine(const std::string& lt, const std::string& trunk, const std::string& head) {
  return "[le_a2x] short-window w2v frontend loaded (LT=" + lt + ") trunk=" + trunk + " (" +
         std::to_string(le::a2x::w2vFileBytes(trunk.c_str())) + " B) head=" + head + " (" +
         std::to_string(le::a2x::w2vFileBytes(head.c_str())) + " B)\n";
}

// Two engines with different model folders are made in one process, so a count of 1 shows that the
// notices belong to the process and not to an engine. A heldBack of 12 marks the legacy window;
// the short-window tests expect 20.
TEST(A2xProcess, NoPairAnywhereServesLegacyAndSaysSoOnce) {
  const std::string w2v = fixture("legacy/w2v.onnx");
  // stderr is restored before the checks, otherwise the reason printed by a failing CHILD_CHECK
  // would land in the capture file. text() still works after restore() because the file stays
  // until the capture is destroyed. The body is a macro argument: a comma outside parentheses, as
  // in `int a, b;`, would split it, so each variable is declared on its own.
  IN_CHILD(w2v.c_str(), {
    a2x_test::StderrCapture cap;
    le_a2x* a = le_a2x_create(fixture("a2x").c_str(), 1);
    le_a2x* b = le_a2x_create(fixture("a2x_wn").c_str(), 1);
    cap.restore();
    const std::string text = cap.text();
    CHILD_CHECK(a && b, le_a2x_last_error());
    CHILD_CHECK(countOf(text, kNotDeployedHead + w2v + kNotDeployedTail) == 1, text);
    CHILD_CHECK(countOf(text, "NOT DEPLOYED") == 1, text);
    CHILD_CHECK(countOf(text,
                        "[le_a2x] live cadence: block-320 (one trunk window per 8 frames), "
                        "push-size invariant, threads=1\n") == 1,
                text);
    CHILD_CHECK(!a->engine->config().shortWindow && !b->engine->config().shortWindow &&
                    a->engine->config().heldBack == 12,
                "legacy expected");
    CHILD_CHECK(framesOf(a) == 31, "frames");
    le_a2x_destroy(a);
    le_a2x_destroy(b);
  });
}

// Once the first engine has loaded an encoder, every later request gets that same object, whatever
// path it names: a changed $W2V_ONNX, an explicit preload, or a direct sharedW2v call.
TEST(A2xProcess, EnginesShareTheFirstEncoder) {
  // Order matters: `a` must exist before $W2V_ONNX is pointed at a missing file. Creating `b` then
  // succeeds only if that path is not opened, and comparing raw pointers proves sharing where
  // equal output would not.
  IN_CHILD(fixture("legacy/w2v.onnx").c_str(), {
    le_a2x* a = le_a2x_create(fixture("a2x").c_str(), 1);
    CHILD_CHECK(a, le_a2x_last_error());
    // A second path, even one that does not exist, is never opened.
    setenv("W2V_ONNX", "/nonexistent/w2v.onnx", 1);
    le_a2x* b = le_a2x_create(fixture("a2x").c_str(), 1);
    CHILD_CHECK(b, le_a2x_last_error());
    CHILD_CHECK(a->engine->speechEncoder() &&
                    a->engine->speechEncoder().get() == b->engine->speechEncoder().get(),
                "one encoder");
    CHILD_CHECK(le_a2x_preload_w2v(fixture("other/w2v.onnx").c_str()) == 1, "preload");
    CHILD_CHECK(le::a2x::sharedW2v("/elsewhere.onnx", 1).get() == a->engine->speechEncoder().get(),
                "same");
    CHILD_CHECK(framesOf(b) == 31, "frames");
    le_a2x_destroy(a);
    le_a2x_destroy(b);
  });
}

// The failing calls come before the successful one, because a loaded encoder serves the whole
// process and would let later preloads succeed whatever their path.
TEST(A2xProcess, PreloadPaths) {
  // Null starts the child with W2V_ONNX unset, which the first message needs. The prefix
  // "le_a2x_preload_w2v: " is exactly 20 characters long, so a size above 20 means that some
  // detail follows it.
  IN_CHILD(nullptr, {
    CHILD_CHECK(le_a2x_preload_w2v(nullptr) == 0, "no path");
    CHILD_CHECK(
        std::string(le_a2x_last_error()) == "le_a2x_preload_w2v: no path and $W2V_ONNX unset",
        le_a2x_last_error());
    CHILD_CHECK(le_a2x_preload_w2v("") == 0, "empty path");
    CHILD_CHECK(le_a2x_preload_w2v("/nonexistent/w2v.onnx") == 0, "missing model");
    const std::string err = le_a2x_last_error();
    CHILD_CHECK(err.rfind("le_a2x_preload_w2v: ", 0) == 0 && err.size() > 20, err);
    // A failed load leaves nothing behind; $W2V_ONNX is used when the path is empty.
    setenv("W2V_ONNX", fixture("legacy/w2v.onnx").c_str(), 1);
    CHILD_CHECK(le_a2x_preload_w2v("") == 1, le_a2x_last_error());
    // The text of the last failure stays: no entry point clears it.
    CHILD_CHECK(std::string(le_a2x_last_error()) == err, le_a2x_last_error());
    le_a2x* e = le_a2x_create(fixture("a2x").c_str(), 1);
    CHILD_CHECK(e && framesOf(e) == 31, le_a2x_last_error());
    le_a2x_destroy(e);
  });
}

// The pair is found from the folder of $W2V_ONNX alone, under either of two naming schemes; the
// LE_A2X variables are cleared by IN_CHILD.
TEST(A2xProcess, SiblingPairRows) {
  struct Case {
    const char* dir;
    const char* trunk;
    const char* head;
  } cases[] = {
      {"window", "audio_encoder_fp16_window_trunk.onnx", "audio_encoder_fp16_window_head.onnx"},
      {"window32", "w2v_trunk32.onnx", "w2v_head32.onnx"},
  };
  // Each row needs its own child, since the search result is kept for the life of the process and
  // the second row would otherwise see the pair of the first.
  for (const Case& c : cases) {
    const std::string dir = fixture(c.dir);
    // The two counts work together: the exact line appears once although two engines are made, and
    // "short-window" appears nowhere else, which rules out the NOT DEPLOYED and load FAILED lines,
    // as both contain that phrase.
    IN_CHILD((dir + "/w2v.onnx").c_str(), {
      a2x_test::StderrCapture cap;
      le_a2x* e = le_a2x_create(fixture("a2x").c_str(), 1);
      le_a2x* f = le_a2x_create(fixture("a2x").c_str(), 1);
      cap.restore();
      const std::string text = cap.text();
      CHILD_CHECK(e && f, le_a2x_last_error());
      CHILD_CHECK(countOf(text, loadedLine("400", dir + "/" + c.trunk, dir + "/" + c.head)) == 1,
                  text);
      CHILD_CHECK(countOf(text, "short-window") == 1, text);
      CHILD_CHECK(e->engine->config().shortWindow && f->engine->config().shortWindow &&
                      e->engine->config().heldBack == 20,
                  "short window");
      CHILD_CHECK(framesOf(e) == 31, "frames");
      le_a2x_destroy(e);
      le_a2x_destroy(f);
    });
  }
}

// When the trunk does not state its length, the loaded line cannot give a number, yet the engine
// must still place row 0 correctly once it has run.
TEST(A2xProcess, SymbolicTrunkLengthLearntFromTheFirstRun) {
  const std::string dir = fixture("window_lt");
  // The clip has to be streamed before the feature is read, because the length is learnt from a
  // run. Step 240 for 19200 samples means 80 samples per trunk step, and the check expects the
  // step number itself as the feature value.
  IN_CHILD((dir + "/w2v.onnx").c_str(), {
    a2x_test::StderrCapture cap;
    le_a2x* e = le_a2x_create(fixture("a2x").c_str(), 1);
    cap.restore();
    CHILD_CHECK(e, le_a2x_last_error());
    CHILD_CHECK(countOf(cap.text(),
                        loadedLine("from-first-run", dir + "/audio_encoder_fp16_window_trunk.onnx",
                                   dir + "/audio_encoder_fp16_window_head.onnx")) == 1,
                cap.text());
    CHILD_CHECK(framesOf(e) == 31, le_a2x_last_error());
    // Row 0 sits at trunk step 240 (its window starts 19200 samples before sample 0).
    CHILD_CHECK(e->engine->utterance().feat.at(0) == 240.0f,
                std::to_string(e->engine->utterance().feat.at(0)));
    le_a2x_destroy(e);
  });
}

// Uses two folders with different file names, so the paths in the loaded line tell which pair was
// chosen. In the first child the encoder sits in the legacy folder, which has no pair beside it,
// so only the environment can supply one.
TEST(A2xProcess, PairNamedByTheEnvironment) {
  const std::string w32 = fixture("window32");
  const std::string win = fixture("window");
  // Both set: they are used, wherever the encoder is.
  IN_CHILD(fixture("legacy/w2v.onnx").c_str(), {
    setenv("LE_A2X_W2V_WIN_ONNX", (w32 + "/w2v_trunk32.onnx").c_str(), 1);
    setenv("LE_A2X_W2V_HEAD_ONNX", (w32 + "/w2v_head32.onnx").c_str(), 1);
    a2x_test::StderrCapture cap;
    le_a2x* e = le_a2x_create(fixture("a2x").c_str(), 1);
    cap.restore();
    CHILD_CHECK(e && e->engine->config().shortWindow, le_a2x_last_error());
    CHILD_CHECK(countOf(cap.text(), loadedLine("400", w32 + "/w2v_trunk32.onnx",
                                               w32 + "/w2v_head32.onnx")) == 1,
                cap.text());
    le_a2x_destroy(e);
  });
  // Only one set (or one empty): the sibling search runs as if neither were.
  for (const char* head : {static_cast<const char*>(nullptr), ""}) {
    // Null leaves the head variable unset and "" sets it empty; both must count as not named. The
    // trunk variable still points into window32, so finding the window folder's names in the
    // output shows that half a pair is ignored and not mixed with a sibling head.
    IN_CHILD((win + "/w2v.onnx").c_str(), {
      setenv("LE_A2X_W2V_WIN_ONNX", (w32 + "/w2v_trunk32.onnx").c_str(), 1);
      if (head) setenv("LE_A2X_W2V_HEAD_ONNX", head, 1);
      a2x_test::StderrCapture cap;
      le_a2x* e = le_a2x_create(fixture("a2x").c_str(), 1);
      cap.restore();
      CHILD_CHECK(e && e->engine->config().shortWindow, le_a2x_last_error());
      CHILD_CHECK(
          countOf(cap.text(), loadedLine("400", win + "/audio_encoder_fp16_window_trunk.onnx",
                                         win + "/audio_encoder_fp16_window_head.onnx")) == 1,
          cap.text());
      le_a2x_destroy(e);
    });
  }
}

// Files that exist but hold no model reach the load step, unlike missing siblings, which give the
// NOT DEPLOYED notice.
TEST(A2xProcess, PairThatFailsToLoadFallsBackToLegacyOnce) {
  le_test::TempDir tmp;
  le_test::writeFile(tmp / "trunk.onnx", "not a model");
  le_test::writeFile(tmp / "head.onnx", "not a model");
  const std::string trunk = tmp / "trunk.onnx";
  const std::string head = tmp / "head.onnx";
  // The encoder's own folder holds a good pair, so legacy mode for `e` shows that a failed named
  // pair does not start the sibling search. After the unsetenv only the head is named, a state in
  // which a fresh process would find the siblings; `f` staying legacy shows that the failure is
  // remembered.
  IN_CHILD(fixture("window/w2v.onnx").c_str(), {
    setenv("LE_A2X_W2V_WIN_ONNX", trunk.c_str(), 1);
    setenv("LE_A2X_W2V_HEAD_ONNX", head.c_str(), 1);
    a2x_test::StderrCapture cap;
    le_a2x* e = le_a2x_create(fixture("a2x").c_str(), 1);
    // Never looked for again, even once the environment names nothing.
    unsetenv("LE_A2X_W2V_WIN_ONNX");
    le_a2x* f = le_a2x_create(fixture("a2x").c_str(), 1);
    cap.restore();
    const std::string text = cap.text();
    CHILD_CHECK(e && f && !e->engine->config().shortWindow && !f->engine->config().shortWindow,
                le_a2x_last_error());
    CHILD_CHECK(text.find("[le_a2x] short-window w2v load FAILED (") != std::string::npos, text);
    CHILD_CHECK(countOf(text, ") \u2014 legacy 8s path\n") == 1, text);
    CHILD_CHECK(countOf(text, "short-window") == 1, text);
    CHILD_CHECK(framesOf(f) == 31, "frames");
    le_a2x_destroy(e);
    le_a2x_destroy(f);
  });
}

// No CUDA provider in this runtime: every requested session logs the append failure and runs
// on the CPU.
TEST(A2xProcess, CudaRequestFallsBackToTheCpu) {
  // `all` is the LE_A2X_CUDA_ALL value, null for unset; the other two are the expected failure
  // lines per session group. The fallback count must equal their sum: 2 + 0 = 2 in the first row,
  // 2 + 1 = 3 in the second.
  struct Case {
    const char* all;
    int w2vLines, encDecLines;
  } cases[] = {{nullptr, 2, 0}, {"1", 2, 1}};
  for (const Case& c : cases) {
    // Falling back to the CPU must not cost the short window, hence the config check. "CUDA EP
    // appended" does not match the failure lines, where a space follows "append", so a count of 0
    // means that no session reported success.
    IN_CHILD(fixture("window/w2v.onnx").c_str(), {
      setenv("LE_A2X_CUDA", "1", 1);
      if (c.all) setenv("LE_A2X_CUDA_ALL", c.all, 1);
      a2x_test::StderrCapture cap;
      le_a2x* e = le_a2x_create(fixture("a2x").c_str(), 1);
      cap.restore();
      const std::string text = cap.text();
      CHILD_CHECK(e && e->engine->config().shortWindow, le_a2x_last_error());
      // The legacy encoder and the pair (one set of options, "w2v"); the engine's own options
      // once ("enc/dec").
      CHILD_CHECK(countOf(text, "[le_a2x] CUDA EP append failed (w2v): ") == c.w2vLines, text);
      CHILD_CHECK(countOf(text, "[le_a2x] CUDA EP append failed (enc/dec): ") == c.encDecLines,
                  text);
      CHILD_CHECK(countOf(text, " -- falling back to CPU\n") == c.w2vLines + c.encDecLines, text);
      CHILD_CHECK(countOf(text, "CUDA EP appended") == 0, text);
      CHILD_CHECK(framesOf(e) == 31, le_a2x_last_error());
      le_a2x_destroy(e);
    });
  }
}

}  // namespace
