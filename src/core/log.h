#pragma once
// The activity log the page shows: newest line first, at most 200 lines in
// memory, each also appended to the log file once keepLogIn named one (so
// it blocks on that file's I/O). Takes `mu` itself: never call it while
// holding `mu`.
#include <ctime>
#include <string>

namespace quorrel {

inline constexpr size_t maxLogLines = 200;

void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Every later line of the activity log also goes to the log file at `path`
// (see core/log_file.h); "" keeps it in memory only. A file that cannot be
// written is said once in the activity log, and the agent goes on without
// it until it can be written again. Never blocks; any thread.
void keepLogIn(const std::string& path);

// "HH:MM:SS  message" for the given local time (exposed for tests).
std::string logLine(const std::tm& localTime, const std::string& message);

}  // namespace quorrel
