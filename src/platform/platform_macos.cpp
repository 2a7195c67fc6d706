#include <mach-o/dyld.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "core/files.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace quorrel::platform {

namespace {
const std::string startFolder = [] {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}();
}  // namespace

std::string executablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return "";
  std::string path(buf.data());
  if (!path.empty() && path[0] != '/') path = joinPath(startFolder, path);
  return path;
}

std::string homeDir() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

std::string archName() { return QUORREL_ARCH; }

ToolPaths& tools() {
  static ToolPaths paths{"/usr/sbin/networksetup", "/usr/bin/osascript", "/usr/bin/open"};
  return paths;
}

void openURL(const std::string& url, bool wait) {
  auto proc = spawnProcess({tools().open, {url}});
  if (proc && wait) proc->wait();
}

bool startBundle(const std::string& bundlePath) {
  // Not waited for: the old instance ends shortly after, whatever it says.
  return spawnProcess({tools().open, {"-n", bundlePath}}) != nullptr;
}

}  // namespace quorrel::platform
