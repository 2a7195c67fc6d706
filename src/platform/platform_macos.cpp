#include <fcntl.h>
#include <libproc.h>
#include <sys/resource.h>
#include <sys/syslimits.h>

#include <algorithm>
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
  // Started as "./bin/../quorrel", the bundle must still be found.
  return cleanPath(path);
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // The hard limit is often "unlimited", which the kernel refuses as a soft
  // limit; OPEN_MAX is the most a process may ask for.
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, OPEN_MAX);
  setrlimit(RLIMIT_NOFILE, &limit);
}

bool isNativeExecutable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint32_t magic = 0;
  bool read = ::read(fd, &magic, sizeof magic) == sizeof magic;
  ::close(fd);
  // Thin 64-bit and 32-bit images in either byte order, and universal ones.
  return read && (magic == 0xfeedfacf || magic == 0xcffaedfe || magic == 0xfeedface ||
                  magic == 0xcefaedfe || magic == 0xcafebabe || magic == 0xbebafeca);
}

std::string processExecutable(int pid) {
  char buf[PROC_PIDPATHINFO_MAXSIZE];
  int n = proc_pidpath(pid, buf, sizeof buf);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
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
