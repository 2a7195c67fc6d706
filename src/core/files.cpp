/*
 * Reads and replaces whole files, creates folders and edits paths as text. A write goes to a
 * temporary name beside the target and becomes visible by rename; only then does the process-wide
 * counter rise, which tells holders of an older copy to look again. Folder creation climbs with
 * parentPath until it meets something that exists, then creates downwards as the calls return.
 */
#include "core/files.h"

#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/state.h"

namespace quorrel {

namespace {
std::atomic<uint64_t> written{0};
}  // namespace

uint64_t filesWritten() { return written.load(); }

std::optional<std::string> readFile(const std::string& path, size_t limit) {
  // Without blocking: a FIFO planted in the data folder must not hold the
  // reader (a poll's thread, the start) until someone writes to it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  // Asked of the open descriptor, not the path, so the file tested is the file read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, which callers read to learn the cause.
      const int err = errno;
      ::close(fd);
      errno = err;
      return std::nullopt;
    }
    if (n == 0) break;
    // Tested before appending, so `out` never exceeds `limit`; a file of exactly `limit` bytes
    // passes.
    if (out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      errno = EFBIG;
      return std::nullopt;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  static std::atomic<unsigned> counter{0};
  // The process id and the counter keep writers in other processes and threads off this name.
  // Staying in the target's folder lets rename replace the file in one step.
  std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "-" +
                    std::to_string(counter.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  ::fchmod(fd, mode);  // the umask must not widen or narrow the mode
  const char* p = data.data();
  size_t left = data.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    // write may take only part of the data; the loop continues with the rest.
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so the old file is replaced only after
  // close succeeds.
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) ::unlink(tmp.c_str());
  // After the rename: a reader that looked in between sees the new file's
  // identity next time anyway.
  if (ok) ++written;
  return ok;
}

std::string fileNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

std::string dataPath(const std::string& name) { return joinPath(dataDir, name); }

bool makeFolders(const std::string& path, unsigned mode, bool throughLinks) {
  if (path.empty()) return true;
  struct stat st{};
  // Whatever already exists settles the answer and keeps its mode. lstat sees a link itself, so
  // without `throughLinks` a link to a folder gives false.
  if ((throughLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0) {
    return S_ISDIR(st.st_mode);
  }
  // For a missing "a/b" this asks for "a", then for "", which counts as present and ends the
  // climb.
  if (!makeFolders(parentPath(path), mode, throughLinks)) return false;
  if (::mkdir(path.c_str(), mode) != 0) return false;
  // mkdir's mode passes through the umask.
  return ::chmod(path.c_str(), mode) == 0;
}

std::string parentPath(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  // The parent of "/a" is the root, not the "" that means no folder part.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool absolute = path[0] == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it unless that is itself a kept "..": "a/../../b" becomes
      // "../b", while "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      // Above the root there is nothing; a relative path keeps its climb.
      if (absolute) continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace quorrel
