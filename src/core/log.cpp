#include "core/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "core/log_file.h"
#include "core/state.h"
#include "core/text.h"

namespace quorrel {

std::string logLine(const std::tm& t, const std::string& message) {
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  return std::string(stamp) + "  " + message;
}

namespace {

// The log file's path and whether the last write to it failed, under its own
// lock (never with `mu`). Never destroyed: a detached task may log while the
// process exits.
struct LogFile {
  std::mutex lock;
  std::string path;
  bool failing = false;
};

LogFile& logFile() {
  static LogFile* file = new LogFile;
  return *file;
}

void keepInMemory(std::string line) {
  std::lock_guard lock(mu);
  logLines.push_front(std::move(line));
  while (logLines.size() > maxLogLines) logLines.pop_back();
}

}  // namespace

void keepLogIn(const std::string& path) {
  std::lock_guard guard(logFile().lock);
  logFile().path = path;
  logFile().failing = false;
}

void logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = formattedList(format, args);
  va_end(args);

  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  keepInMemory(logLine(local, message));

  std::string path;
  {
    std::lock_guard guard(logFile().lock);
    path = logFile().path;
  }
  if (path.empty()) return;
  const bool written = appendLogFile(path, message);
  bool firstFailure;
  {
    std::lock_guard guard(logFile().lock);
    if (logFile().path != path) return;
    firstFailure = !written && !logFile().failing;
    logFile().failing = !written;
  }
  // Said in memory only: the file is what failed.
  if (firstFailure) keepInMemory(logLine(local, "Could not write the log file " + path + "; the activity log is kept in memory only."));
}

}  // namespace quorrel
