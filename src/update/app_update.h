#pragma once
// Self-update: the check for a newer build in the signed list, its download
// and verification, and the install into the running application bundle.
#include <string>

namespace quorrel {
inline constexpr int appBuild = 4;
// Looks for a newer build in the signed list, downloads and verifies it.
// Runs only on the update timer's task; installs at once when idle or
// searching (and then never returns), else leaves the archive pending.
void checkAppUpdate();
// Installs a waiting update and restarts; returns only when nothing was
// installed. Call without `mu`. Concurrent calls run one after the other.
void applyPendingUpdate();
// Path of the application bundle the agent runs from.
std::string appBundle();

// Lexical form of an absolute or relative path: "." and ".." parts resolved,
// repeated and trailing slashes dropped (exposed for tests).
std::string cleanPath(const std::string& path);

// Test seam: the rename used to swap the bundle folders.
extern int (*renameFolder)(const char* from, const char* to);
}  // namespace quorrel
