#pragma once
// The activity log the page shows: newest line first, at most 200 lines,
// memory only. Takes `mu` itself: never call it while holding `mu`.
#include <ctime>
#include <string>

namespace quorrel {

inline constexpr size_t maxLogLines = 200;

void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "HH:MM:SS  message" for the given local time (exposed for tests).
std::string logLine(const std::tm& localTime, const std::string& message);

}  // namespace quorrel
