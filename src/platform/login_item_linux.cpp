/*
 * Supplies the XDG path, text and folder mode that setLoginItem works with.
 */
#include "core/files.h"
#include "platform/login_item.h"
#include "platform/platform.h"

namespace quorrel::platform {

std::string loginItemPath() {
  const std::string home = homeDir();
  // setLoginItem turns the empty path into an error, loginItemPresent into false.
  if (home.empty()) return "";
  return joinPath(home, std::string(".config/autostart/") + loginItemLabel + ".desktop");
}

std::optional<std::string> loginItemText(const std::string& program) {
  return autostartEntryText(program);
}

unsigned loginItemFolderMode() { return 0700; }

}  // namespace quorrel::platform
