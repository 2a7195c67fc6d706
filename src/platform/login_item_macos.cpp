/*
 * Supplies the LaunchAgent path, text and folder mode that setLoginItem works with.
 */
#include "core/files.h"
#include "platform/login_item.h"
#include "platform/platform.h"

namespace quorrel::platform {

std::string loginItemPath() {
  const std::string home = homeDir();
  if (home.empty()) return "";
  // The same label fills the plist's Label key, so both names agree.
  return joinPath(home, std::string("Library/LaunchAgents/") + loginItemLabel + ".plist");
}

std::optional<std::string> loginItemText(const std::string& program) {
  return launchAgentText(program);
}

unsigned loginItemFolderMode() { return 0755; }

}  // namespace quorrel::platform
