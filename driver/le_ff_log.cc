// FFmpeg's own log lines through the library's log (le_set_ffmpeg_log). FFmpeg hands its
// callback pieces of lines; each thread gathers its pieces until a newline and passes whole
// lines on, so a host's callback sees one line per call as it does for the library's own.
extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <string>

#include "base/le_log.h"
#include "le/le.h"

namespace {

constexpr size_t kMaxPending = 4096;  // a piece run longer than this is passed on as a line

void passLines(int level, std::string& pending) {
  size_t start = 0;
  for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
    le::logAt(level, "[ffmpeg] %.*s", static_cast<int>(nl - start), pending.data() + start);
  pending.erase(0, start);
  if (pending.size() > kMaxPending) {
    le::logAt(level, "[ffmpeg] %s", pending.c_str());
    pending.clear();
  }
}

void toLibraryLog(void* avcl, int level, const char* fmt, va_list vl) {
  if (level > av_log_get_level()) return;
  thread_local std::string pending;
  thread_local int prefix = 1;
  char piece[1024];
  va_list copy;
  va_copy(copy, vl);
  const int n = av_log_format_line2(avcl, level, fmt, copy, piece, sizeof piece, &prefix);
  va_end(copy);
  if (n < 0) return;
  pending += piece;
  passLines(level <= AV_LOG_WARNING ? LE_LOG_WARN : LE_LOG_INFO, pending);
}

}  // namespace

extern "C" LE_API void le_set_ffmpeg_log(int on) {
  av_log_set_callback(on ? toLibraryLog : av_log_default_callback);
}
