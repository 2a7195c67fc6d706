#include <fcntl.h>
#include <libproc.h>
#include <mach-o/dyld.h>
#include <sys/syslimits.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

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

ToolPaths& tools() {
  static ToolPaths paths{"/usr/sbin/networksetup", "/usr/bin/osascript", "/usr/bin/open"};
  return paths;
}

}  // namespace quorrel::platform
