// The half of the platform layer that is the same on every POSIX system; the
// other half lives in platform_<system>.cpp.
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/files.h"
#include "platform/native.h"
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
  std::string path = native::runningExecutable();
  if (path.empty()) return "";
  if (path[0] != '/') path = joinPath(startFolder, path);
  // Started as "./bin/../quorrel", the bundle must still be found.
  return cleanPath(path);
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = native::openFileCeiling(limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

FileStamp fileStamp(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  FileStamp stamp;
  stamp.exists = true;
  stamp.device = static_cast<uint64_t>(info.st_dev);
  stamp.inode = static_cast<uint64_t>(info.st_ino);
  stamp.size = static_cast<uint64_t>(info.st_size);
  stamp.modifiedNs = native::modifiedNs(info);
  stamp.changedNs = native::changedNs(info);
  return stamp;
}

std::string homeDir() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

std::string archName() { return QUORREL_ARCH; }

void openURL(const std::string& url, bool wait) {
  // A system without an opener of its own (no macOS "open") uses xdg-open
  // when it is installed.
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

std::vector<std::string> localAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || !(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
    const int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    char text[NI_MAXHOST];
    if (::getnameinfo(it->ifa_addr, size, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
      out.push_back(std::string(it->ifa_name) + " " + text);
    }
  }
  ::freeifaddrs(list);
  std::sort(out.begin(), out.end());
  return out;
}

namespace {
sigset_t endSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

namespace {

// The carriers that run now: a few at most (the live core, a search's, a
// retest's). Its own lock, held only to copy or change the list. Never
// destroyed: a core's reaper may remove it while the process exits.
struct Carriers {
  std::mutex lock;
  std::vector<int> pids;
};

Carriers& carriers() {
  static Carriers* list = new Carriers;
  return *list;
}

}  // namespace

void addCarrier(int pid) {
  std::lock_guard guard(carriers().lock);
  carriers().pids.push_back(pid);
}

void removeCarrier(int pid) {
  std::lock_guard guard(carriers().lock);
  auto& pids = carriers().pids;
  pids.erase(std::remove(pids.begin(), pids.end(), pid), pids.end());
}

bool peerIsOwnUser(int fd) {
  sockaddr_in ours{}, peer{};
  socklen_t length = sizeof ours;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &length) != 0 || ours.sin_family != AF_INET)
    return false;
  length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET)
    return false;
  // The peer's socket is the one whose local end is the peer's address and
  // whose remote end is ours.
  std::vector<int> running;
  {
    std::lock_guard guard(carriers().lock);
    running = carriers().pids;
  }
  return native::socketIsOwnUsers(peer, ours, running);
}

void holdEndSignals() {
  const sigset_t set = endSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int waitForEndSignal() {
  const sigset_t set = endSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

}  // namespace quorrel::platform
