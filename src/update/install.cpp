#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/log.h"
#include "core/state.h"
#include "core/timings.h"
#include "platform/platform.h"
#include "update/app_update.h"
#include "update/child_processes.h"

namespace quorrel {

InstallSteps& installSteps() {
  static InstallSteps steps;
  return steps;
}
// Bounds by what is actually read, never by the sizes an archive declares:
// a bundle is a few dozen MiB.

std::function<void()>& beforeRestart() {
  static std::function<void()> step = [] {};
  return step;
}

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

// The unpacked bundle's folders, readable by all as an installed app is.
bool makeFolders(const std::string& path) { return quorrel::makeFolders(path, 0755, false); }

unsigned entryMode(const std::string& name) {
  if (name.find("MacOS/") != std::string::npos ||
      name.find("Resources/quorrel-") != std::string::npos ||
      name.find("Resources/xray-") != std::string::npos)
    return 0755;
  return 0644;
}

// A bundle holds a few hundred files.

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Streams one entry to `target`; the reason when it fails.
std::optional<std::string> extractEntry(zip_t* archive, zip_uint64_t index,
                                        const std::string& target, unsigned mode,
                                        uint64_t& unpacked) {
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (!file) return "a damaged entry";
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    zip_fclose(file);
    return "a file that could not be written";
  }
  std::optional<std::string> failure;
  if (::fchmod(fd, mode) != 0) failure = "a file that could not be written";
  std::vector<char> buf(1 << 16);
  while (!failure) {
    zip_int64_t n = zip_fread(file, buf.data(), buf.size());
    if (n < 0) {
      failure = "a damaged entry";
      break;
    }
    if (n == 0) break;
    unpacked += static_cast<uint64_t>(n);
    if (unpacked > timings().maxUnpacked) {
      failure = "more content than an app bundle holds";
      break;
    }
    if (!writeAll(fd, buf.data(), static_cast<size_t>(n))) failure = "a file that could not be written";
  }
  // A damaged entry also shows up as a checksum error at close.
  if (zip_fclose(file) != 0 && !failure) failure = "a damaged entry";
  if (::close(fd) != 0 && !failure) failure = "a file that could not be written";
  return failure;
}

// Unpacks every entry below `newDir`, stopping at the first problem; the
// reason when the install must be abandoned.
std::optional<std::string> unpack(zip_t* archive, const std::string& newDir) {
  zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count <= 0) return "an empty archive";
  if (count > timings().maxArchiveEntries) return "more entries than an app bundle holds";
  uint64_t unpacked = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      return "a damaged entry";
    const std::string entryName = st.name;
    std::string name = entryName;
    if (name.rfind(archivePrefix, 0) == 0) name.erase(0, std::string(archivePrefix).size());
    std::string target = cleanPath(joinPath(newDir, name));
    if (target != newDir && target.rfind(newDir + "/", 0) != 0) return "an entry outside the app";
    if (!entryName.empty() && entryName.back() == '/') {
      if (!makeFolders(target)) return "a folder that could not be created";
      continue;
    }
    if (!makeFolders(parentPath(target))) return "a folder that could not be created";
    if (auto failure = extractEntry(archive, index, target, entryMode(name), unpacked))
      return failure;
  }
  return std::nullopt;
}

// What must hold before the running bundle is swapped out: the staged
// bundle's launcher and agent are regular, executable programs of this
// system's kind, not empty, not folders, not links.
std::optional<std::string> checkStagedBundle(const std::string& newDir) {
  for (const std::string& file :
       {std::string("Contents/MacOS/Quorrel"), "Contents/Resources/quorrel-" + platform::archName()}) {
    const std::string path = joinPath(newDir, file);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 ||
        !(st.st_mode & S_IXUSR) || !platform::isNativeExecutable(path))
      return "no usable " + file;
  }
  return std::nullopt;
}

}  // namespace

std::string appBundle() {
  std::string path = platform::executablePath();
  for (int i = 0; i < 3; ++i) path = parentPath(path);
  return path;
}

namespace {

// The build of the archive waiting in `pendingUpdate`, and the newest build
// whose install failed: that one is not downloaded or tried again until a
// newer build appears or the agent restarts.
std::atomic<double> waitingBuild{0};
std::atomic<double> refusedBuild{0};

// Gives up on the waiting archive: one log line, no retry at every disconnect.
void abandon(const std::string& archivePath, const std::string& newDir, const std::string& message) {
  removeTree(newDir);
  ::unlink(archivePath.c_str());
  {
    std::lock_guard lock(mu);
    if (pendingUpdate == archivePath) pendingUpdate.clear();
  }
  refusedBuild = waitingBuild.load();
  logf("%s", message.c_str());
}

}  // namespace

void setWaitingBuild(double build) { waitingBuild = build; }

bool buildRefused(double build) { return build <= refusedBuild.load(); }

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

  const std::string newDir = bundle + ".new";
  const std::string oldDir = bundle + ".old";
  int error = 0;
  zip_t* archive = zip_open(archivePath.c_str(), ZIP_RDONLY, &error);
  if (!archive) {
    abandon(archivePath, newDir, "Could not install the update: the download is not a readable archive.");
    return;
  }
  removeTree(newDir);
  std::optional<std::string> failure = unpack(archive, newDir);
  zip_discard(archive);
  if (!failure) failure = checkStagedBundle(newDir);
  if (failure) {
    abandon(archivePath, newDir, "Could not install the update: the archive holds " + *failure + ".");
    return;
  }

  removeTree(oldDir);
  bool swapped = false;
  if (installSteps().renameFolder(bundle.c_str(), oldDir.c_str()) == 0) {
    swapped = installSteps().renameFolder(newDir.c_str(), bundle.c_str()) == 0;
    // Put the running build back where the user keeps it.
    if (!swapped) installSteps().renameFolder(oldDir.c_str(), bundle.c_str());
  }
  if (!swapped) {
    abandon(archivePath, newDir,
            "Could not install the update (is Quorrel in a read-only folder? Move it to Applications).");
    return;
  }
  removeTree(oldDir);
  ::unlink(archivePath.c_str());
  logf("Update installed. Restarting...");

  // The new instance must find the control port free (a copy that finds it
  // taken only hands over and ends), and no proxy core may outlive us.
  beforeRestart()();
  killChildProcesses();
  platform::startBundle(bundle);
  std::this_thread::sleep_for(timings().restartHandOver);
  ::_exit(0);
}

}  // namespace quorrel
