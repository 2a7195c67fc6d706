#include "core/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/files.h"

namespace quorrel {

namespace {

// Rotation is a check and a rename: two writers of this process must not
// both rotate, nor one write between the other's check and rename.
std::mutex fileLock;

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Non-blocking: a pipe put at the path would otherwise hold the open until
// someone reads it (a pipe without a reader fails at once instead).
int openForAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
}

}  // namespace

std::string logFileLine(const std::tm& t, const std::string& message) {
  char stamp[64];
  std::string line(stamp, std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S  ", &t));
  line.reserve(line.size() + message.size() + 1);
  for (char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    line += byte < 0x20 || byte == 0x7f ? ' ' : c;
  }
  line += '\n';
  return line;
}

bool appendLogFile(const std::string& path, const std::string& message) {
  if (path.empty()) return false;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string line = logFileLine(local, message);

  std::lock_guard lock(fileLock);
  if (!makeFolders(parentPath(path), 0700, true)) return false;
  int fd = openForAppend(path);
  struct stat info {};
  if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
      static_cast<uint64_t>(info.st_size) + line.size() > logFileLimit) {
    ::close(fd);
    fd = ::rename(path.c_str(), (path + ".1").c_str()) == 0 ? openForAppend(path) : -1;
  }
  // A file made earlier under other rules (or another umask) is closed all the same.
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      ((info.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  const bool written = writeAll(fd, line);
  return ::close(fd) == 0 && written;
}

}  // namespace quorrel
