#include "core/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

#include "core/state.h"
#include "core/text.h"

namespace quorrel {

std::string logLine(const std::tm& t, const std::string& message) {
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  return std::string(stamp) + "  " + message;
}

void logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = formattedList(format, args);
  va_end(args);

  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line = logLine(local, message);

  std::lock_guard lock(mu);
  logLines.push_front(std::move(line));
  while (logLines.size() > maxLogLines) logLines.pop_back();
}

}  // namespace quorrel
