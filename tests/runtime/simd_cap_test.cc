// LE_SIMD_TARGET: each name, in a child process of its own (the cap is read once per process),
// selects the expected target for every family and the expected int8 convolution set, and is
// logged in exactly one line.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <hwy/targets.h>

extern char** environ;

namespace {

// The child's "key=value" lines (the last value of a repeated key wins, except "log", whose
// values are joined by newlines).
std::map<std::string, std::string> runProbe(const char* cap) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "LE_SIMD_TARGET=", 15) != 0) env.emplace_back(*e);
  }
  if (cap) env.push_back(std::string("LE_SIMD_TARGET=") + cap);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  char path[] = LE_SIMD_CAP_PROBE;
  char* argv[] = {path, nullptr};

  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execve(path, argv, envp.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::map<std::string, std::string> kv;
  kv["exit"] = std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) {
      const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      kv[key] = (key == "log" && kv.count(key)) ? kv[key] + "\n" + value : value;
    }
    at = end + 1;
  }
  return kv;
}

// The first of `candidates` this processor supports (the library's baseline guarantees AVX2).
std::string firstSupported(const std::vector<int64_t>& candidates) {
  const int64_t supported = hwy::SupportedTargets();
  for (int64_t t : candidates) {
    if (supported & t) return hwy::TargetName(t);
  }
  return "none";
}

// The first int8 convolution set of `candidates` this processor supports, as the processor's
// own feature flags say; "scalar" when none.
std::string firstInt8(const std::vector<std::string>& candidates) {
  __builtin_cpu_init();
  for (const std::string& k : candidates) {
    const bool has = k == "avx512-vnni" ? __builtin_cpu_supports("avx512f") &&
                                              __builtin_cpu_supports("avx512bw") &&
                                              __builtin_cpu_supports("avx512vl") &&
                                              __builtin_cpu_supports("avx512vnni")
                     : k == "avx-vnni" ? __builtin_cpu_supports("avxvnni")
                     : k == "avx2"     ? __builtin_cpu_supports("avx2")
                                       : false;
    if (has) return k;
  }
  return "scalar";
}

TEST(SimdTargetCap, EachNameSelectsTheExpectedTargetInAChild) {
  const std::vector<int64_t> all = {HWY_AVX3_DL, HWY_AVX3, HWY_AVX2, HWY_SSE4, HWY_SSSE3};
  const std::string best = firstSupported(all);
  // The int8 convolution sets a cap allows, best first: the VNNI sets from AVX3_DL up, the
  // AVX2 set from AVX2 up, none (the scalar column) below.
  const std::vector<std::string> int8All = {"avx512-vnni", "avx-vnni", "avx2"};
  const std::vector<std::string> int8Avx2 = {"avx2"}, int8None = {};
  struct Case {
    const char* cap;  // nullptr: unset
    std::vector<int64_t> candidates;
    std::vector<std::string> int8;
    const char* logHas;  // a text the log line must hold
  };
  const Case cases[] = {
      {nullptr, all, int8All, "LE_SIMD_TARGET may cap it"},
      {"", all, int8All, "LE_SIMD_TARGET may cap it"},
      {"avx2", {HWY_AVX2}, int8Avx2, "LE_SIMD_TARGET=avx2;"},
      {"AVX2", {HWY_AVX2}, int8Avx2, "LE_SIMD_TARGET=AVX2;"},
      {"Sse4", {HWY_SSE4}, int8None, "LE_SIMD_TARGET=Sse4;"},
      {"ssse3", {HWY_SSSE3}, int8None, "LE_SIMD_TARGET=ssse3;"},
      {"avx3", {HWY_AVX3, HWY_AVX2}, int8Avx2, "LE_SIMD_TARGET=avx3;"},
      {"avx3_dl", {HWY_AVX3_DL, HWY_AVX3, HWY_AVX2}, int8All, "LE_SIMD_TARGET=avx3_dl;"},
      // Names of targets this Highway does not compile still order the cap.
      {"avx10_2", all, int8All, "LE_SIMD_TARGET=avx10_2;"},
      {"avx3_zen4", all, int8All, "LE_SIMD_TARGET=avx3_zen4;"},
      // Below every compiled target: the fallback.
      {"sse2", {HWY_SSSE3}, int8None, "below every compiled target: the fallback"},
      {"scalar", {HWY_SSSE3}, int8None, "LE_SIMD_TARGET=scalar, below every compiled target"},
      {"emu128", {HWY_SSSE3}, int8None, "the fallback"},
      // Not a target: reported and ignored.
      {"avx9", all, int8All, "LE_SIMD_TARGET=\"avx9\" names no target"},
      {"avx2 ", all, int8All, "LE_SIMD_TARGET=\"avx2 \" names no target"},
  };
  for (const Case& c : cases) {
    const std::string name = c.cap ? std::string("\"") + c.cap + "\"" : "unset";
    SCOPED_TRACE("LE_SIMD_TARGET " + name);
    auto kv = runProbe(c.cap);
    ASSERT_EQ(kv["exit"], "0");
    const std::string want = firstSupported(c.candidates);
    EXPECT_EQ(kv["dispatched"], want);
    EXPECT_EQ(kv["processor"], best) << "target() reports the processor, not the cap";
    EXPECT_EQ(kv["lines"], "1") << kv["log"];
    const std::string& log = kv["log"];
    EXPECT_EQ(log.rfind("[le] vector kernels: " + want + " (", 0), 0u) << log;
    EXPECT_NE(log.find(c.logHas), std::string::npos) << log;
    const std::string int8 = firstInt8(c.int8);
    EXPECT_EQ(kv["int8"], int8);
    EXPECT_NE(log.find("int8 convolution: " + int8 + ")"), std::string::npos) << log;
  }
}

}  // namespace
