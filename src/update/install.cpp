#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "control/server.h"
#include "core/files.h"
#include "core/log.h"
#include "core/state.h"
#include "platform/platform.h"
#include "update/app_update.h"
#include "update/child_processes.h"

namespace quorrel {

int (*renameFolder)(const char* from, const char* to) = ::rename;

namespace {

constexpr const char* archivePrefix = "Quorrel.app/";

// The update timer and a disconnect may both reach the install at once.
std::mutex installLock;

bool hasSuffix(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void removeTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// Creates `path` and its missing parents with mode 0755.
void makeFolders(const std::string& path) {
  if (path.empty()) return;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return;
  makeFolders(parentPath(path));
  if (::mkdir(path.c_str(), 0755) == 0) ::chmod(path.c_str(), 0755);
}

unsigned entryMode(const std::string& name) {
  if (name.find("MacOS/") != std::string::npos ||
      name.find("Resources/quorrel-") != std::string::npos ||
      name.find("Resources/xray-") != std::string::npos)
    return 0755;
  return 0644;
}

void writeEntry(const std::string& target, const std::string& content, unsigned mode) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return;
  ::fchmod(fd, mode);
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

std::optional<std::string> readEntry(zip_t* archive, zip_uint64_t index, zip_uint64_t size) {
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (!file) return std::nullopt;
  std::string content;
  content.reserve(size);
  char buf[65536];
  bool ok = true;
  for (;;) {
    zip_int64_t n = zip_fread(file, buf, sizeof buf);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  // A damaged entry shows up as a read error or a checksum error at close.
  if (zip_fclose(file) != 0) ok = false;
  if (!ok) return std::nullopt;
  return content;
}

// Unpacks every entry below `newDir`; false when the install must be
// abandoned (an entry outside the folder, or one that cannot be read).
bool unpack(zip_t* archive, const std::string& newDir) {
  zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) return false;
    const std::string entryName = st.name;
    std::string name = entryName;
    if (name.rfind(archivePrefix, 0) == 0) name.erase(0, std::string(archivePrefix).size());
    std::string target = cleanPath(joinPath(newDir, name));
    if (target != newDir && target.rfind(newDir + "/", 0) != 0) return false;
    if (!entryName.empty() && entryName.back() == '/') {
      makeFolders(target);
      continue;
    }
    makeFolders(parentPath(target));
    auto content = readEntry(archive, index, (st.valid & ZIP_STAT_SIZE) ? st.size : 0);
    if (!content) return false;
    writeEntry(target, *content, entryMode(name));
  }
  return true;
}

}  // namespace

std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool absolute = path[0] == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!absolute) parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "/";
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string appBundle() {
  std::string path = platform::executablePath();
  for (int i = 0; i < 3; ++i) path = parentPath(path);
  return path;
}

void applyPendingUpdate() {
  std::lock_guard serial(installLock);
  std::string archivePath;
  {
    std::lock_guard lock(mu);
    archivePath = pendingUpdate;
  }
  if (archivePath.empty()) return;

  const std::string bundle = appBundle();
  // Outside an application bundle (a build folder, say) the folder three
  // levels up holds unrelated files: never replace it.
  if (!hasSuffix(bundle, ".app")) return;

  int error = 0;
  zip_t* archive = zip_open(archivePath.c_str(), ZIP_RDONLY, &error);
  if (!archive) return;

  const std::string newDir = bundle + ".new";
  const std::string oldDir = bundle + ".old";
  removeTree(newDir);
  bool unpacked = unpack(archive, newDir);
  zip_close(archive);
  if (!unpacked) return;

  removeTree(oldDir);
  bool swapped = false;
  if (renameFolder(bundle.c_str(), oldDir.c_str()) == 0) {
    swapped = renameFolder(newDir.c_str(), bundle.c_str()) == 0;
    // Put the running build back where the user keeps it.
    if (!swapped) renameFolder(oldDir.c_str(), bundle.c_str());
  }
  if (!swapped) {
    logf("Could not install the update (is Quorrel in a read-only folder? Move it to Applications).");
    return;
  }
  removeTree(oldDir);
  ::unlink(archivePath.c_str());
  logf("Update installed. Restarting...");

  // The new instance must find the control port free (a copy that finds it
  // taken only hands over and ends), and no proxy core may outlive us.
  closeControlListener();
  killChildProcesses();
  platform::startBundle(bundle);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::_exit(0);
}

}  // namespace quorrel
