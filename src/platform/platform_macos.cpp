#include <fcntl.h>
#include <libproc.h>
#include <mach-o/dyld.h>
#include <sys/socket.h>
#include <sys/syslimits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/executable_format.h"
#include "platform/native.h"
#include "platform/platform.h"

namespace quorrel::platform {

namespace native {

std::string runningExecutable() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return "";
  return std::string(buf.data());
}

// The hard limit is often "unlimited", which the kernel refuses as a soft
// limit; OPEN_MAX is the most a process may ask for.
rlim_t openFileCeiling(rlim_t hard) { return std::min<rlim_t>(hard, OPEN_MAX); }

}  // namespace native

// Its allocator caches per processor, not per thread.
void limitAllocatorArenas() {}

bool isNativeExecutable(const std::string& path) { return isMachOProgramFor(path, archName()); }

// No socket flags here: the descriptor flags are set after the fact. A
// child started in between still gets nothing, as every spawn closes the
// agent's descriptors.
int openSocket(int family, int type, int protocol, bool nonBlocking) {
  int fd = ::socket(family, type, protocol);
  if (fd < 0) return -1;
  int on = 1;
  const int status = ::fcntl(fd, F_GETFL);
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
      (nonBlocking && (status < 0 || ::fcntl(fd, F_SETFL, status | O_NONBLOCK) != 0)) ||
      ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

std::string processExecutable(int pid) {
  char buf[PROC_PIDPATHINFO_MAXSIZE];
  int n = proc_pidpath(pid, buf, sizeof buf);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

ToolPaths& tools() {
  static ToolPaths paths{"/usr/sbin/networksetup", "/usr/bin/osascript", "/usr/bin/open"};
  return paths;
}

}  // namespace quorrel::platform
