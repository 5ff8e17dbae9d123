// The library's one log sink. Every line the library prints goes through logf(); a host may
// redirect the lines with le_set_log_callback (le/le.h). Without a callback a line goes to
// standard error followed by a newline.
#pragma once

#include <cstdarg>

#include "le/le.h"

namespace le {

// printf-style. A trailing newline in the text is dropped: one call is one line.
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same at warning level (fallbacks, refusals a host may want to surface).
void logWarnf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same at `level` (LE_LOG_INFO or LE_LOG_WARN).
void logAt(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

void vlogf(int level, const char* fmt, va_list ap);

}  // namespace le
