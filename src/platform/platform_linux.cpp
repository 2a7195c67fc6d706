#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

int64_t modifiedNs(const struct stat& info) {
  return int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
}
int64_t changedNs(const struct stat& info) {
  return int64_t{info.st_ctim.tv_sec} * 1000000000 + info.st_ctim.tv_nsec;
}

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

namespace {

// A socket's owner and inode (which tells which process holds it).
struct SocketOwner {
  uid_t uid = 0;
  unsigned long inode = 0;
};

// The owner of the TCP socket with exactly these ends, asked of the kernel's
// socket table through sock_diag: one lookup, not a walk of every socket.
// nullopt with `unknown` false: the kernel has no such socket; with
// `unknown` true: it could not be asked.
std::optional<SocketOwner> diagOwner(const sockaddr_in& local, const sockaddr_in& remote,
                                     bool& unknown) {
  unknown = true;
  const int link = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (link < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  ask.request.id.idiag_sport = local.sin_port;
  ask.request.id.idiag_dport = remote.sin_port;
  ask.request.id.idiag_src[0] = local.sin_addr.s_addr;
  ask.request.id.idiag_dst[0] = remote.sin_addr.s_addr;
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::optional<SocketOwner> owner;
  alignas(nlmsghdr) char answer[8192];
  if (::send(link, &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask)) {
    const ssize_t got = ::recv(link, answer, sizeof answer, 0);
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (got >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) &&
        header->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      owner = SocketOwner{found->idiag_uid, found->idiag_inode};
      unknown = false;
    } else if (got >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) &&
               header->nlmsg_type == NLMSG_ERROR &&
               static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error == -ENOENT) {
      unknown = false;  // asked, and no such socket
    }
  }
  ::close(link);
  return owner;
}

// One row of the kernel's text socket tables (/proc/net/tcp, tcp6): both
// ends as the table prints them ("ADDRESS:PORT", hexadecimal: the address as
// the raw value, the port in host order), the state, the owner's uid and the
// socket's inode.
struct SocketRow {
  std::string local, remote;
  unsigned state = 0;
  unsigned long uid = 0, inode = 0;
};

// Calls `visit` with each row of `table` until it returns true.
template <class Visit>
void forEachRow(const char* table, Visit visit) {
  std::ifstream rows(table);
  std::string text;
  std::getline(rows, text);  // the heading
  while (std::getline(rows, text)) {
    char local[64] = {}, remote[64] = {};
    SocketRow row;
    // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
    if (std::sscanf(text.c_str(), "%*s %63s %63s %X %*s %*s %*s %lu %*s %lu", local, remote,
                    &row.state, &row.uid, &row.inode) != 5)
      continue;
    row.local = local;
    row.remote = remote;
    if (visit(row)) return;
  }
}

// An IPv4 end as the table prints it.
std::string tableEnd(const sockaddr_in& end) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X:%04X", end.sin_addr.s_addr, ntohs(end.sin_port));
  return text;
}

// The same from the text table (a system without sock_diag): the row whose
// ends match.
std::optional<SocketOwner> tableOwner(const sockaddr_in& local, const sockaddr_in& remote) {
  const std::string wantLocal = tableEnd(local), wantRemote = tableEnd(remote);
  std::optional<SocketOwner> owner;
  forEachRow("/proc/net/tcp", [&](const SocketRow& row) {
    if (row.local != wantLocal || row.remote != wantRemote) return false;
    owner = SocketOwner{static_cast<uid_t>(row.uid), row.inode};
    return true;
  });
  return owner;
}

// Whether process `pid` (its number as text) holds the socket with this
// inode: a read of its descriptor list, nothing else.
bool holdsSocket(const char* pid, unsigned long inode) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  const std::string fds = std::string("/proc/") + pid + "/fd";
  DIR* descriptors = ::opendir(fds.c_str());
  if (!descriptors) return false;
  bool found = false;
  while (const dirent* fd = ::readdir(descriptors)) {
    char target[64];
    const ssize_t n = ::readlinkat(::dirfd(descriptors), fd->d_name, target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == wanted) {
      found = true;
      break;
    }
  }
  ::closedir(descriptors);
  return found;
}

}  // namespace

namespace native {

bool socketIsOwnUsers(const sockaddr_in& local, const sockaddr_in& remote,
                      const std::vector<int>& carriers) {
  bool unknown = false;
  std::optional<SocketOwner> owner = diagOwner(local, remote, unknown);
  if (unknown) owner = tableOwner(local, remote);
  if (!owner || owner->uid != ::geteuid()) return false;
  if (carriers.empty()) return true;
  // A socket that no process holds any more acts for nobody.
  if (owner->inode == 0) return false;
  for (int pid : carriers) {
    if (holdsSocket(std::to_string(pid).c_str(), owner->inode)) return false;
  }
  return true;
}

}  // namespace native

namespace {

// Listening sockets on `port` in one of the kernel's text socket tables
// (any address: a wildcard listener holds the loopback port too): their
// owners and inode numbers.
void listenersIn(const char* table, uint16_t port, std::vector<std::pair<uid_t, unsigned long>>& out) {
  constexpr unsigned listening = 0x0A;
  forEachRow(table, [&](const SocketRow& row) {
    const size_t colon = row.local.rfind(':');
    if (row.state == listening && colon != std::string::npos &&
        std::strtoul(row.local.c_str() + colon + 1, nullptr, 16) == port)
      out.emplace_back(static_cast<uid_t>(row.uid), row.inode);
    return false;
  });
}

// The process holding the socket with this inode, among those whose
// descriptors this user may look at.
int holderOf(unsigned long inode) {
  DIR* processes = ::opendir("/proc");
  if (!processes) return -1;
  int found = -1;
  while (found < 0) {
    const dirent* entry = ::readdir(processes);
    if (!entry) break;
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    if (holdsSocket(entry->d_name, inode)) {
      found = static_cast<int>(pid);
      break;
    }
  }
  ::closedir(processes);
  return found;
}

}  // namespace

std::optional<std::string> ownListenerProgram(uint16_t port) {
  std::vector<std::pair<uid_t, unsigned long>> listeners;
  listenersIn("/proc/net/tcp", port, listeners);
  listenersIn("/proc/net/tcp6", port, listeners);
  if (listeners.empty()) return std::nullopt;
  // One listener of someone else's is enough to make the port not ours.
  for (const auto& [uid, inode] : listeners)
    if (uid != ::geteuid()) return std::nullopt;
  const int pid = holderOf(listeners.front().second);
  return pid > 0 ? processExecutable(pid) : "";
}

std::string processExecutable(int pid) {
  char buf[PATH_MAX];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<unsigned> processOwner(int pid) {
  struct stat info {};
  if (pid <= 0 || ::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) return std::nullopt;
  return info.st_uid;
}

std::chrono::nanoseconds awakeTime() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

ToolPaths& tools() {
  // No network settings tool or AppleScript here: the paths name nothing, so
  // the proxy switch finds no service. No opener either: links open with
  // xdg-open when it is installed.
  static ToolPaths paths{"/usr/sbin/networksetup", "/usr/bin/osascript", ""};
  return paths;
}

}  // namespace quorrel::platform
