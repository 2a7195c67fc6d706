#pragma once
// The log file that outlives the agent: one line per entry, kept where the
// system's log viewers look (the platform layer names the path), for what
// no page could show, a failure at start above all. Holds no secrets: its
// callers write what the activity log says, never a password or token.
#include <cstdint>
#include <ctime>
#include <string>

namespace quorrel {

// The size at which the file is rotated: the full file becomes "<path>.1"
// (replacing the one before) and a new one begins, so at most about twice
// this stays on disk.
inline constexpr uint64_t logFileLimit = 1u << 20;

// Appends "YYYY-MM-DD HH:MM:SS  message" and a line end to the file at
// `path`, control characters in `message` turned into spaces (one entry,
// one line). Creates the file's folder (0700) when missing, and the file
// 0600; a file found with other rights is set to 0600; a link at `path`
// is not followed. Rotates first when the line would take the file past
// `logFileLimit`. False when nothing could be written. Blocks on file I/O:
// never under `mu`. Calls from several threads are written one at a time.
[[nodiscard]] bool appendLogFile(const std::string& path, const std::string& message);

// The line appendLogFile writes for `message` at `localTime`, line end
// included (exposed for tests).
std::string logFileLine(const std::tm& localTime, const std::string& message);

}  // namespace quorrel
