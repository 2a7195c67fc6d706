/*
 * Builds the log path under the home folder; an empty home gives an empty path.
 */
#include "core/files.h"
#include "platform/desktop.h"
#include "platform/platform.h"

namespace quorrel::platform {

std::string logFilePath() {
  const std::string home = homeDir();
  if (home.empty()) return "";
  return joinPath(home, ".local/state/quorrel/quorrel.log");
}

}  // namespace quorrel::platform
