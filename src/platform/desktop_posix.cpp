// The half of desktop.h that is the same on every POSIX system.
#include <unistd.h>

#include <cerrno>

#include "platform/desktop.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace quorrel::platform {

bool folderReadOnly(const std::string& path) {
  if (::access(path.c_str(), W_OK) == 0) return false;
  return errno == EROFS || errno == EACCES || errno == EPERM;
}

void showFailureDialog(const std::string& title, const std::string& message) {
  // The texts arrive as the script's arguments: whatever they hold (a
  // program's path with quotes in it) is never read as AppleScript.
  const std::vector<std::string> args = {
      "-e", "on run argv",
      "-e", "display alert (item 1 of argv) message (item 2 of argv) as critical buttons {\"OK\"} "
            "default button \"OK\" giving up after 120",
      "-e", "end run",
      title, message};
  if (auto proc = spawnProcess({tools().osascript, args})) proc->wait();
}

}  // namespace quorrel::platform
