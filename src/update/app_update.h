#pragma once
#include <string>

namespace quorrel {
inline constexpr int appBuild = 4;
// Looks for a newer build in the signed list, downloads and verifies it.
void checkAppUpdate();
// Installs a waiting update and restarts; returns only when nothing was installed.
void applyPendingUpdate();
// Path of the application bundle the agent runs from.
std::string appBundle();
}  // namespace quorrel
