#include "platform/notify.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace quorrel::platform {

std::string& gdbusPath() {
  static std::string& path = *new std::string();
  return path;
}

std::string showNotification(const std::string& title, const std::string& text) {
  // The texts arrive as the script's arguments: a quote or a line break in
  // a server's or a plan's words is never read as AppleScript.
  const CommandResult result = runCommand(
      tools().osascript, {"-e", "on run argv",
                          "-e", "display notification (item 2 of argv) with title (item 1 of argv)",
                          "-e", "end run", title, text});
  if (result.status == 0) return "";
  if (result.status < 0) return "the AppleScript runner could not be started";
  return "the AppleScript runner ended with status " + std::to_string(result.status);
}

}  // namespace quorrel::platform
