#pragma once
// Self-update: the check for a newer build in the signed list, its download
// and verification, and the install into the running application bundle.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace quorrel {
// This build's number, from the build (one place for the agent, its bundle and
// the update check).
inline constexpr int appBuild = QUORREL_BUILD_NUMBER;
// Looks for a newer build in the signed list, downloads and verifies it.
// Runs only on the update timer's task; installs at once when idle or
// searching (and then never returns), else leaves the archive pending.
void checkAppUpdate();
// Installs a waiting update and restarts; returns only when nothing was
// installed. Call without `mu`. Concurrent calls run one after the other.
void applyPendingUpdate();
// Path of the application bundle the agent runs from.
std::string appBundle();
// The build number of the archive now in `pendingUpdate`, and the SHA-256
// the signed list named for it: the install unpacks only a file that still
// has it. Call without `mu`.
void setWaitingUpdate(double build, const std::string& sha256);
// Whether an install of this build (or an older one) already failed in this
// run: it is neither downloaded nor tried again until a newer build or a
// restart.
bool buildRefused(double build);

// Runs just before the installed build is started: start-up sets it to close
// the control listener, so the new instance finds the port free (a copy that
// finds it taken only hands over and ends). Set before any task runs.
std::function<void()>& beforeRestart();

// What the install calls that tests replace: the rename that swaps the
// bundle folders. Points at the real call; replace only before an install.
struct InstallSteps {
  std::function<int(const char* from, const char* to)> renameFolder = ::rename;
};
InstallSteps& installSteps();
}  // namespace quorrel
