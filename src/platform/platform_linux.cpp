#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

#include "platform/native.h"
#include "platform/platform.h"

namespace quorrel::platform {

namespace native {

std::string runningExecutable() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

rlim_t openFileCeiling(rlim_t hard) { return hard; }

}  // namespace native

// The agent's threads mostly wait on sockets and processes; one arena's lock
// costs nothing measurable (the load benchmark ran as fast).
void limitAllocatorArenas() { mallopt(M_ARENA_MAX, 1); }

bool isNativeExecutable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char magic[4] = {};
  bool ok = ::read(fd, magic, sizeof magic) == 4 && magic[0] == 0x7f && magic[1] == 'E' &&
            magic[2] == 'L' && magic[3] == 'F';
  ::close(fd);
  return ok;
}

int openSocket(int family, int type, int protocol, bool nonBlocking) {
  // SIGPIPE: the agent ignores it from the start.
  return ::socket(family, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), protocol);
}

std::string processExecutable(int pid) {
  char buf[PATH_MAX];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

ToolPaths& tools() {
  // No network settings tool or AppleScript here: the paths name nothing, so
  // the proxy switch finds no service. No opener either: links open with
  // xdg-open when it is installed.
  static ToolPaths paths{"/usr/sbin/networksetup", "/usr/bin/osascript", ""};
  return paths;
}

}  // namespace quorrel::platform
