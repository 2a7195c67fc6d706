#include <fcntl.h>
#include <libproc.h>
#include <mach-o/dyld.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syslimits.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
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

int64_t modifiedNs(const struct stat& info) {
  return int64_t{info.st_mtimespec.tv_sec} * 1000000000 + info.st_mtimespec.tv_nsec;
}
int64_t changedNs(const struct stat& info) {
  return int64_t{info.st_ctimespec.tv_sec} * 1000000000 + info.st_ctimespec.tv_nsec;
}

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

namespace {

// Whether process `pid` holds a TCP socket for which `visit` returns true
// (it is called with each until then): two calls to list its descriptors
// and one per socket among them. Only the user's own processes can be
// looked into.
template <class Visit>
bool holdsTcpSocket(pid_t pid, Visit& visit) {
  const int fdBytes = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (fdBytes <= 0) return false;
  std::vector<proc_fdinfo> fds(static_cast<size_t>(fdBytes) / sizeof(proc_fdinfo) + 8);
  const int listed = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(),
                                  static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
  if (listed <= 0) return false;
  fds.resize(static_cast<size_t>(listed) / sizeof(proc_fdinfo));
  for (const proc_fdinfo& entry : fds) {
    if (entry.proc_fdtype != PROX_FDTYPE_SOCKET) continue;
    socket_fdinfo info{};
    if (proc_pidfdinfo(pid, entry.proc_fd, PROC_PIDFDSOCKETINFO, &info, sizeof info) != sizeof info)
      continue;
    if (info.psi.soi_kind == SOCKINFO_TCP && visit(info.psi.soi_proto.pri_tcp)) return true;
  }
  return false;
}

// Calls `visit` with each TCP socket of this user's processes until it
// returns true; the pid of the socket that did, or -1.
template <class Visit>
pid_t findOwnTcpSocket(Visit visit) {
  const int bytes = proc_listpids(PROC_UID_ONLY, ::geteuid(), nullptr, 0);
  if (bytes <= 0) return -1;
  std::vector<pid_t> pids(static_cast<size_t>(bytes) / sizeof(pid_t) + 16);
  const int got = proc_listpids(PROC_UID_ONLY, ::geteuid(), pids.data(),
                                static_cast<int>(pids.size() * sizeof(pid_t)));
  if (got <= 0) return -1;
  pids.resize(static_cast<size_t>(got) / sizeof(pid_t));
  for (pid_t pid : pids) {
    if (pid > 0 && holdsTcpSocket(pid, visit)) return pid;
  }
  return -1;
}

bool isOwnProcess(pid_t pid) {
  proc_bsdshortinfo info{};
  return proc_pidinfo(pid, PROC_PIDT_SHORTBSDINFO, 0, &info, sizeof info) == sizeof info &&
         info.pbsi_uid == ::geteuid();
}

// The process in which the last peer's socket was found: the page's
// browser opens connection after connection from the same process, so it is
// looked into first.
std::atomic<pid_t> lastPeer{-1};

}  // namespace

namespace native {

bool socketIsOwnUsers(const sockaddr_in& local, const sockaddr_in& remote,
                      const std::vector<int>& carriers) {
  auto isPeer = [&](const tcp_sockinfo& tcp) {
    const in_sockinfo& in = tcp.tcpsi_ini;
    // Ports are kept in network order in an int.
    return static_cast<uint16_t>(in.insi_lport) == local.sin_port &&
           static_cast<uint16_t>(in.insi_fport) == remote.sin_port &&
           in.insi_laddr.ina_46.i46a_addr4.s_addr == local.sin_addr.s_addr;
  };
  // No public call names a socket's owner, so the connection is looked for
  // among the sockets of the processes that may hold it: the carriers'
  // first (refused), then the last peer's, then every process of the user.
  // One found nowhere is another user's.
  for (int pid : carriers) {
    if (holdsTcpSocket(pid, isPeer)) return false;
  }
  const pid_t last = lastPeer.load();
  if (last > 0 && isOwnProcess(last) && holdsTcpSocket(last, isPeer)) return true;
  const pid_t found = findOwnTcpSocket(isPeer);
  if (found <= 0 || std::find(carriers.begin(), carriers.end(), found) != carriers.end())
    return false;
  lastPeer.store(found);
  return true;
}

}  // namespace native

std::optional<std::string> ownListenerProgram(uint16_t port) {
  const pid_t pid = findOwnTcpSocket([&](const tcp_sockinfo& tcp) {
    return tcp.tcpsi_state == TSI_S_LISTEN &&
           static_cast<uint16_t>(tcp.tcpsi_ini.insi_lport) == htons(port);
  });
  if (pid <= 0) return std::nullopt;
  return processExecutable(pid);
}

std::string processExecutable(int pid) {
  char buf[PROC_PIDPATHINFO_MAXSIZE];
  int n = proc_pidpath(pid, buf, sizeof buf);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<unsigned> processOwner(int pid) {
  proc_bsdinfo info{};
  if (pid <= 0 || proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info) return std::nullopt;
  return info.pbi_uid;
}

std::chrono::nanoseconds awakeTime() {
  timespec now{};
  ::clock_gettime(CLOCK_UPTIME_RAW, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

ToolPaths& tools() {
  static ToolPaths paths{"/usr/sbin/networksetup", "/usr/bin/osascript", "/usr/bin/open"};
  return paths;
}

}  // namespace quorrel::platform
