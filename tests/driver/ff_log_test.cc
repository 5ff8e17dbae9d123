// FFmpeg's own log lines and the host's log callback (le_set_ffmpeg_log): routed, they arrive
// as whole lines with the "[ffmpeg] " prefix at the library's levels, pieces of one line joined;
// FFmpeg's level still drops its verbose lines; switched off, none reaches the callback.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <mutex>
#include <string>
#include <vector>

#include "le/le.h"

namespace {

struct Collector {
  std::mutex mu;
  std::vector<std::pair<int, std::string>> lines;
  static void receive(int level, const char* line, void* user) {
    auto* c = static_cast<Collector*>(user);
    std::lock_guard<std::mutex> lock(c->mu);
    c->lines.emplace_back(level, line);
  }
};

TEST(FfmpegLog, LinesReachTheHostOnlyWhenAskedFor) {
  Collector c;
  le_set_log_callback(&Collector::receive, &c);
  const int oldLevel = av_log_get_level();
  av_log_set_level(AV_LOG_INFO);

  le_set_ffmpeg_log(1);
  av_log(nullptr, AV_LOG_ERROR, "error while decoding MB %d %d\n", 3, 4);
  av_log(nullptr, AV_LOG_WARNING, "first piece, ");
  av_log(nullptr, AV_LOG_WARNING, "second piece\n");
  av_log(nullptr, AV_LOG_INFO, "two lines\nin one call\n");
  av_log(nullptr, AV_LOG_DEBUG, "dropped by FFmpeg's level\n");
  const std::vector<std::pair<int, std::string>> want = {
      {LE_LOG_WARN, "[ffmpeg] error while decoding MB 3 4"},
      {LE_LOG_WARN, "[ffmpeg] first piece, second piece"},
      {LE_LOG_INFO, "[ffmpeg] two lines"},
      {LE_LOG_INFO, "[ffmpeg] in one call"},
  };
  {
    std::lock_guard<std::mutex> lock(c.mu);
    EXPECT_EQ(c.lines, want);
    c.lines.clear();
  }

  le_set_ffmpeg_log(0);
  testing::internal::CaptureStderr();
  av_log(nullptr, AV_LOG_ERROR, "back on standard error\n");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("back on standard error"), std::string::npos) << err;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    EXPECT_TRUE(c.lines.empty());
  }
  le_set_log_callback(nullptr, nullptr);
  av_log_set_level(oldLevel);
}

}  // namespace
