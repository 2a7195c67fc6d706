#pragma once
// Self-update: the check for a newer build in the signed list, its download
// and verification, and the install into the running application bundle.
#include <cstdint>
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
// The build number of the archive now in `pendingUpdate`.
void setWaitingBuild(double build);
// Whether an install of this build (or an older one) already failed in this
// run: it is neither downloaded nor tried again until a newer build or a
// restart.
bool buildRefused(double build);

// Test seams: the rename used to swap the bundle folders, and the most an
// archive may unpack to.
extern int (*renameFolder)(const char* from, const char* to);
extern uint64_t maxUnpackedBytes;
}  // namespace quorrel
