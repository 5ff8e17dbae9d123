// Worker pool: partitioning, inline paths, per-thread pools, failures, and the thread count
// (whose parsing cases run in child processes, since the count is fixed per process).
#include "runtime/le_pool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

using le::pool::parallelRange;
using le::pool::parts;
using le::pool::threads;
using le::pool::detail::liveWorkers;
using Range = std::pair<size_t, size_t>;

// Child processes set LE_POOL_TEST_OUT (where to write their report) and optionally
// LE_POOL_TEST_HW (the hardware concurrency to pretend). The parent process pins its own count
// to 4 threads whatever the machine, so the partition tables below hold everywhere.
const bool kProcessSetUp = [] {
  if (const char* hw = std::getenv("LE_POOL_TEST_HW")) {
    le::pool::detail::setHardwareConcurrencyForTest(std::strtol(hw, nullptr, 10));
  } else if (!std::getenv("LE_POOL_TEST_OUT")) {
    setenv("LE_CORE_THREADS", "4", 1);
    unsetenv("LE_PASTE_THREADS");
    le::pool::detail::setHardwareConcurrencyForTest(4);
  }
  return true;
}();

// Every fn call of one parallelRange: its range and the thread it ran on.
struct Calls {
  std::mutex mutex;
  std::vector<std::pair<Range, std::thread::id>> calls;

  std::function<void(size_t, size_t)> recorder() {
    return [this](size_t b, size_t e) {
      std::lock_guard<std::mutex> lock(mutex);
      calls.push_back({{b, e}, std::this_thread::get_id()});
    };
  }
  std::vector<Range> sortedRanges() {
    std::vector<Range> out;
    for (const auto& c : calls) out.push_back(c.first);
    std::sort(out.begin(), out.end());
    return out;
  }
};

class PoolTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(threads(), 4) << "the test process pins 4 threads"; }
};

TEST_F(PoolTest, PartsTable) {
  struct Case {
    size_t n, minPerPart;
    int expected;
  };
  const Case cases[] = {
      {100, 0, 4},
      {7, 4, 1},
      {8, 4, 2},
      {0, 0, 1},
      {1, 0, 1},
      {2, 1, 2},
      {3, 1, 3},
      {5, 1, 4},
      {16, 4, 4},
      {15, 4, 3},
      {12, 4, 3},
      {1000000, 1, 4},
      {4, 5, 1},
      {9, 0, 4},
      {11, 5, 2},
      {SIZE_MAX, 0, 4},
      {SIZE_MAX, SIZE_MAX, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parts(c.n, c.minPerPart), c.expected)
        << "n=" << c.n << " minPerPart=" << c.minPerPart;
  }
  EXPECT_TRUE(le::pool::available());
}

TEST_F(PoolTest, PartitionTable) {
  struct Case {
    size_t n, minPerPart;
    std::vector<Range> expected;
  };
  const Case cases[] = {
      {10, 1, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
      {9, 1, {{0, 3}, {3, 6}, {6, 9}}},  // fourth part empty: its worker only acknowledges
      {100, 0, {{0, 25}, {25, 50}, {50, 75}, {75, 100}}},
      {8, 4, {{0, 4}, {4, 8}}},
      {7, 4, {{0, 7}}},  // one part: inline
      {5, 1, {{0, 2}, {2, 4}, {4, 5}}},
      {3, 1, {{0, 1}, {1, 2}, {2, 3}}},
      {1, 1, {{0, 1}}},
      {0, 1, {{0, 0}}},  // inline call over the empty range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " minPerPart=" << c.minPerPart);
    Calls rec;
    parallelRange(c.n, c.minPerPart, rec.recorder());
    EXPECT_EQ(rec.sortedRanges(), c.expected);
    // Part 0 runs on the caller, every other part on a thread of its own.
    std::set<std::thread::id> ids;
    for (const auto& call : rec.calls) {
      ids.insert(call.second);
      if (call.first.first == 0) {
        EXPECT_EQ(call.second, std::this_thread::get_id());
      }
    }
    EXPECT_EQ(ids.size(), rec.calls.size());
  }
}

TEST_F(PoolTest, EveryItemExactlyOnce) {
  for (size_t n = 0; n <= 70; ++n) {
    for (size_t minPerPart : {0, 1, 3, 16}) {
      std::vector<int> hits(n, 0);  // plain ints: overlapping parts would race (TSan)
      std::atomic<int> calls{0};
      parallelRange(n, minPerPart, [&](size_t b, size_t e) {
        ++calls;
        for (size_t i = b; i < e; ++i) ++hits[i];
      });
      const int p = parts(n, minPerPart);
      const size_t chunk = (n + p - 1) / std::max(p, 1);
      const int nonEmpty = n == 0 ? 1 : static_cast<int>((n + chunk - 1) / chunk);
      EXPECT_EQ(calls.load(), nonEmpty) << "n=" << n << " minPerPart=" << minPerPart;
      EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), static_cast<long>(n))
          << "n=" << n << " minPerPart=" << minPerPart;
    }
  }
}

TEST_F(PoolTest, NestedCallFromPartZeroRunsInlineAndFromWorkerUsesWorkersOwnPool) {
  // On a thread of its own, so that every pool involved is joined before the test ends.
  const int base = liveWorkers();
  std::mutex mutex;
  std::vector<std::vector<Range>> nested(4);
  std::vector<std::set<std::thread::id>> nestedThreads(4);
  std::vector<std::thread::id> outerThread(4);
  std::thread issuer([&] {
    parallelRange(4, 1, [&](size_t b, size_t) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        outerThread[b] = std::this_thread::get_id();
      }
      parallelRange(100, 1, [&](size_t nb, size_t ne) {
        std::lock_guard<std::mutex> lock(mutex);
        nested[b].push_back({nb, ne});
        nestedThreads[b].insert(std::this_thread::get_id());
      });
    });
    // The issuing pool (3) and each worker's own pool (3 x 3).
    EXPECT_EQ(liveWorkers(), base + 12);
  });
  issuer.join();
  EXPECT_EQ(liveWorkers(), base) << "pools are joined when their threads exit";

  EXPECT_EQ(nested[0], (std::vector<Range>{{0, 100}}));
  EXPECT_EQ(nestedThreads[0], std::set<std::thread::id>{outerThread[0]});
  for (size_t k = 1; k < 4; ++k) {
    std::sort(nested[k].begin(), nested[k].end());
    EXPECT_EQ(nested[k], (std::vector<Range>{{0, 25}, {25, 50}, {50, 75}, {75, 100}})) << k;
    EXPECT_EQ(nestedThreads[k].size(), 4u) << k;
    EXPECT_EQ(nestedThreads[k].count(outerThread[k]), 1u) << k;
  }
}

TEST_F(PoolTest, ThreadWithoutParallelWorkOwnsNoWorkers) {
  const int base = liveWorkers();
  std::thread quiet([&] {
    std::atomic<int> calls{0};
    parallelRange(1, 1, [&](size_t, size_t) { ++calls; });
    parallelRange(7, 4, [&](size_t, size_t) { ++calls; });
    parallelRange(0, 0, [&](size_t, size_t) { ++calls; });
    EXPECT_EQ(calls.load(), 3);
    EXPECT_EQ(liveWorkers(), base);
  });
  quiet.join();
  EXPECT_EQ(liveWorkers(), base);

  std::thread busy([&] {
    parallelRange(8, 1, [](size_t, size_t) {});
    EXPECT_EQ(liveWorkers(), base + 3);
    parallelRange(8, 1, [](size_t, size_t) {});
    EXPECT_EQ(liveWorkers(), base + 3) << "the pool is created once per thread";
  });
  busy.join();
  EXPECT_EQ(liveWorkers(), base);
}

TEST_F(PoolTest, TwoIssuingThreadsRunIndependentPools) {
  constexpr int kRounds = 300;
  constexpr size_t kItems = 1000;
  std::atomic<int> ready{0};
  std::set<std::thread::id> seen[2];
  std::mutex seenMutex[2];
  int wrongRounds[2] = {0, 0};
  auto issue = [&](int which) {
    std::vector<int> hits(kItems, 0);
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
    for (int round = 1; round <= kRounds; ++round) {
      parallelRange(kItems, 1, [&](size_t b, size_t e) {
        {
          std::lock_guard<std::mutex> lock(seenMutex[which]);
          seen[which].insert(std::this_thread::get_id());
        }
        for (size_t i = b; i < e; ++i) ++hits[i];
      });
      if (std::count(hits.begin(), hits.end(), round) != static_cast<long>(kItems)) {
        ++wrongRounds[which];
      }
    }
  };
  std::thread a(issue, 0);
  std::thread b(issue, 1);
  a.join();
  b.join();
  EXPECT_EQ(wrongRounds[0], 0);
  EXPECT_EQ(wrongRounds[1], 0);
  EXPECT_EQ(seen[0].size(), 4u);
  EXPECT_EQ(seen[1].size(), 4u);
  for (const auto& id : seen[0]) EXPECT_EQ(seen[1].count(id), 0u) << "pools share a thread";
}

TEST_F(PoolTest, ExceptionFromPartZeroWaitsForWorkersThenPropagates) {
  std::atomic<int> entered{0};
  std::atomic<int> left{0};
  std::atomic<bool> thrown{false};
  std::atomic<bool> release{false};
  std::thread releaser;
  bool caught = false;
  try {
    parallelRange(4, 1, [&](size_t b, size_t) {
      if (b == 0) {
        while (entered.load() < 3) std::this_thread::yield();
        // Let the workers go only after part 0 has thrown: returning before they leave fn
        // would show as left < 3 below.
        releaser = std::thread([&] {
          while (!thrown.load()) std::this_thread::yield();
          for (int i = 0; i < 1000; ++i) std::this_thread::yield();
          release = true;
        });
        thrown = true;
        throw std::runtime_error("part 0 failed");
      }
      ++entered;
      while (!release.load()) std::this_thread::yield();
      ++left;
    });
  } catch (const std::runtime_error& e) {
    caught = true;
    EXPECT_STREQ(e.what(), "part 0 failed");
    EXPECT_EQ(left.load(), 3);
  }
  releaser.join();
  EXPECT_TRUE(caught);

  // The pool is intact and the thread is no longer inside a job (which would run inline).
  Calls rec;
  parallelRange(10, 1, rec.recorder());
  EXPECT_EQ(rec.sortedRanges(), (std::vector<Range>{{0, 3}, {3, 6}, {6, 9}, {9, 10}}));
}

TEST_F(PoolTest, FailedPoolCreationJoinsStartedWorkersAndRetries) {
  const int base = liveWorkers();
  std::thread issuer([&] {
    std::atomic<int> calls{0};
    auto count = [&](size_t, size_t) { ++calls; };
    le::pool::detail::failWorkerStartForTest(3);  // workers 1 and 2 start, 3 fails
    EXPECT_THROW(parallelRange(8, 1, count), std::system_error);
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(liveWorkers(), base) << "started workers were not joined";

    parallelRange(8, 1, count);  // tries again, and succeeds
    EXPECT_EQ(calls.load(), 4);
    EXPECT_EQ(liveWorkers(), base + 3);
  });
  issuer.join();
  le::pool::detail::failWorkerStartForTest(0);
  EXPECT_EQ(liveWorkers(), base);
}

TEST_F(PoolTest, ExceptionOnWorkerEndsProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(parallelRange(8, 1,
                             [](size_t b, size_t) {
                               if (b != 0) throw std::runtime_error("worker part failed");
                             }),
               "");
}

// ---- Thread count: one child process per case ----

// The report of a child: threads(), parts(100, 0), parts(10^6, 1), the fn calls of one
// parallelRange(1000, 1) and the workers that call created.
struct ChildReport {
  int threads = -1, parts100 = -1, partsMillion = -1, calls = -1, workersCreated = -1;
};

// Runs this test binary's PoolChild.DISABLED_Report with LE_CORE_THREADS / LE_PASTE_THREADS
// set as given (nullptr: unset) and the hardware concurrency `hw` (nullptr: the machine's).
ChildReport runChild(const char* core, const char* paste, const char* hw) {
  char outPath[] = "/tmp/le_pool_child_XXXXXX";
  const int fd = mkstemp(outPath);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("LE_CORE_THREADS=", 0) == 0 || entry.rfind("LE_PASTE_THREADS=", 0) == 0 ||
        entry.rfind("LE_POOL_TEST_", 0) == 0 || entry.rfind("GTEST_", 0) == 0) {
      continue;
    }
    env.push_back(entry);
  }
  if (core) env.push_back(std::string("LE_CORE_THREADS=") + core);
  if (paste) env.push_back(std::string("LE_PASTE_THREADS=") + paste);
  if (hw) env.push_back(std::string("LE_POOL_TEST_HW=") + hw);
  env.push_back(std::string("LE_POOL_TEST_OUT=") + outPath);
  std::vector<char*> envp;
  for (std::string& s : env) envp.push_back(&s[0]);
  envp.push_back(nullptr);

  std::string exe = "/proc/self/exe";
  std::string arg0 = "pool_test";
  std::string arg1 = "--gtest_also_run_disabled_tests";
  std::string arg2 = "--gtest_filter=PoolChild.DISABLED_Report";
  char* argv[] = {&arg0[0], &arg1[0], &arg2[0], nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ChildReport report;
  if (rc != 0) {
    unlink(outPath);
    ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
    return report;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  std::ifstream in(outPath);
  in >> report.threads >> report.parts100 >> report.partsMillion >> report.calls >>
      report.workersCreated;
  unlink(outPath);
  return report;
}

TEST(PoolThreadCount, ParsedFromEnvironmentInChildProcesses) {
  const int machine = static_cast<int>(std::thread::hardware_concurrency());
  const int machineCap64 = machine > 0 ? std::min(machine, 64) : 64;
  struct Case {
    const char* core;
    const char* paste;
    const char* hw;  // pretended hardware concurrency; nullptr: this machine's
    int expected;
  };
  const Case cases[] = {
      {"1", nullptr, nullptr, 1},
      {"64", nullptr, nullptr, machineCap64},  // capped to this machine
      {"64", nullptr, "8", 8},                 // capped
      {"", "3", "8", 3},                       // empty core setting: paste setting applies
      {nullptr, "3", "8", 3},
      {"0", nullptr, "8", 1},
      {"abc", nullptr, "8", 1},
      {"abc", "3", "8", 1},  // a set core setting wins even when it does not parse
      {"-2", nullptr, "8", 1},
      {" 6threads", nullptr, "8", 6},  // strtol: leading blanks, trailing text ignored
      {nullptr, nullptr, "8", 4},      // default
      {"", "", "8", 4},
      {nullptr, nullptr, "2", 2},  // default capped
      {"6", nullptr, "0", 6},      // platform reports no concurrency: no cap
      {"99999999999999999999", nullptr, "16", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "LE_CORE_THREADS=" << (c.core ? c.core : "(unset)")
                                    << " LE_PASTE_THREADS=" << (c.paste ? c.paste : "(unset)")
                                    << " hw=" << (c.hw ? c.hw : "(machine)"));
    const ChildReport r = runChild(c.core, c.paste, c.hw);
    EXPECT_EQ(r.threads, c.expected);
    EXPECT_EQ(r.parts100, c.expected);
    EXPECT_EQ(r.partsMillion, c.expected);
    EXPECT_EQ(r.calls, c.expected);
    EXPECT_EQ(r.workersCreated, c.expected - 1) << "one thread means no worker is ever created";
  }
}

TEST(PoolChild, DISABLED_Report) {
  const char* out = std::getenv("LE_POOL_TEST_OUT");
  ASSERT_NE(out, nullptr) << "run by PoolThreadCount tests only";
  const int before = liveWorkers();
  std::atomic<int> calls{0};
  parallelRange(1000, 1, [&](size_t, size_t) { ++calls; });
  const int created = liveWorkers() - before;
  FILE* f = std::fopen(out, "w");
  ASSERT_NE(f, nullptr);
  std::fprintf(f, "%d %d %d %d %d\n", threads(), parts(100, 0), parts(1000000, 1), calls.load(),
               created);
  std::fclose(f);
}

}  // namespace
