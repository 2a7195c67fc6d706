#pragma once
// Self-update: the check for a newer build in the signed list, its download
// and verification, and the install into the running application bundle.
#include <cstdint>
#include <cstdio>
#include <unistd.h>

#include <functional>
#include <string>

namespace quorrel {
// This build's number, from the build (one place for the agent, its bundle and
// the update check).
inline constexpr int appBuild = QUORREL_BUILD_NUMBER;
// Looks for a newer build in the signed list, downloads and verifies it.
// An archive already in the data folder with the digest the list names (one
// waiting, or left by an earlier run) is taken as it is, not downloaded
// again. Runs only on the update timer's task; installs at once when idle or
// searching (and then never returns), else leaves the archive pending.
void checkAppUpdate();
// Installs a waiting update and restarts; returns only when nothing was
// installed, or after the agent began to end (keepUpdateForNextStart), when
// nothing is started. Call without `mu`. Concurrent calls run one after the
// other.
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
// The build whose archive waits in `pendingUpdate` (meaningful only while
// that is non-empty). Memory only: callable under `mu`.
double waitingUpdateBuild();
// How the page names a build: "2.0 (<build>)", as "ver" and "update" show it.
std::string versionText(double build);

// For the agent's end (a Quit, or an end the system asks for): from now on
// nothing is installed and nothing is started in this process. A waiting
// archive stays in the data folder, and the next start's update check finds
// it by its digest and installs it then, as after a crash. An install that
// already runs completes its swap but starts nothing. Waits for such an
// install; call without `mu`. There is no way back.
void keepUpdateForNextStart();

// What the page and the log say while updates cannot be installed where
// the running app is.
inline constexpr const char* moveToApplications = "Move Quorrel to the Applications folder to get updates";
// Whether the running app sits where no update can replace it: macOS
// translocated it (an app opened from Downloads or a disk image without
// being moved runs from a random read-only copy, whose path holds
// "/AppTranslocation/"), or its bundle or the folder holding the bundle
// cannot be written (platform::folderReadOnly). Then nothing is downloaded
// or installed. Looks once per run, from the running executable's path;
// the first look that finds it logs moveToApplications. A few file-system
// calls: call without `mu`. Start-up looks at once.
bool updatesBlocked();
// What updatesBlocked found; false before its first look. Memory only:
// callable under `mu`.
bool updatesBlockedAsFound();

// Runs just before the installed build is started: start-up sets it to close
// the control listener, so the new instance finds the port free (a copy that
// finds it taken only hands over and ends). Set before any task runs.
std::function<void()>& beforeRestart();

// What the install calls that tests replace: the rename that swaps the
// bundle folders and the write of each unpacked file's bytes, each failing
// as the system call does (-1 and errno). Point at the real calls; replace
// only before an install.
struct InstallSteps {
  std::function<int(const char* from, const char* to)> renameFolder = ::rename;
  std::function<ssize_t(int fd, const void* data, size_t size)> writeFile = ::write;
};
InstallSteps& installSteps();
}  // namespace quorrel
