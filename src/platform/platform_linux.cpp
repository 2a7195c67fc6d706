#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "core/files.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace quorrel::platform {

namespace {
// The working folder at process start, to make a relative report absolute.
const std::string startFolder = [] {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}();

std::string findInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = joinPath(dirs.substr(start, end - start), name);
    if (!candidate.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}
}  // namespace

std::string executablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  if (!path.empty() && path[0] != '/') path = joinPath(startFolder, path);
  // Started as "./bin/../quorrel", the bundle must still be found.
  return cleanPath(path);
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

bool isNativeExecutable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char magic[4] = {};
  bool ok = ::read(fd, magic, sizeof magic) == 4 && magic[0] == 0x7f && magic[1] == 'E' &&
            magic[2] == 'L' && magic[3] == 'F';
  ::close(fd);
  return ok;
}

std::string processExecutable(int pid) {
  char buf[PATH_MAX];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::string homeDir() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

std::string archName() { return QUORREL_ARCH; }

ToolPaths& tools() {
  // No network settings tool or AppleScript here: the paths name nothing, so
  // the proxy switch finds no service. The opener is xdg-open when installed.
  static ToolPaths paths{"/usr/sbin/networksetup", "/usr/bin/osascript", ""};
  return paths;
}

void openURL(const std::string& url, bool wait) {
  std::string opener = tools().open.empty() ? findInPath("xdg-open") : tools().open;
  if (opener.empty()) return;
  auto proc = spawnProcess({opener, {url}});
  if (proc && wait) proc->wait();
}

bool startBundle(const std::string& bundlePath) {
  if (!tools().open.empty()) {
    // Not waited for: the old instance ends shortly after, whatever it says.
    return spawnProcess({tools().open, {"-n", bundlePath}}) != nullptr;
  }
  SpawnOptions options{joinPath(bundlePath, "Contents/MacOS/Quorrel"), {}};
  options.newSession = true;
  return spawnProcess(options) != nullptr;
}

}  // namespace quorrel::platform
