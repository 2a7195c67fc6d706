#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "core/digest.h"
#include "core/files.h"
#include "core/log.h"
#include "core/state.h"
#include "core/text.h"
#include "core/timings.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "update/app_update.h"
#include "update/child_processes.h"
#include "update/unpack.h"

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

// "<what> in <folder> (<cause>)", and what the user can do about the
// cause where there is something: the system's own error, so that a full
// disk is not taken for a read-only folder.
std::string diskProblem(const std::string& what, const std::string& folder, int error) {
  std::string cause;
  std::string advice;
  switch (error) {
    case EACCES:
    case EPERM:
      cause = "no permission to change that folder";
      advice = moveToApplications;
      break;
    case EROFS:
      cause = "the folder is on a read-only disk";
      advice = moveToApplications;
      break;
    case ENOSPC:
    case EDQUOT:
      cause = "the disk is full";
      advice = "Free some disk space; Quorrel downloads the update again after its next start";
      break;
    default:
      cause = std::strerror(error);
      break;
  }
  std::string text = what + " in " + folder + " (" + cause + ")";
  if (!advice.empty()) text += ". " + advice;
  return text;
}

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

// Why unpacking stopped: the archive's fault (`text` names what it holds),
// or this disk's (`error`, the errno of the open, write or folder that
// failed), which no other archive would fix.
struct UnpackProblem {
  UnpackProblem(std::string what) : text(std::move(what)) {}
  UnpackProblem(const char* what) : text(what) {}
  static UnpackProblem onDisk(int error) {
    UnpackProblem problem("");
    // A failure that set no errno is still the disk's.
    problem.error = error != 0 ? error : EIO;
    return problem;
  }
  std::string text;
  int error = 0;
};

// False with errno set when a write fails.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = installSteps().writeFile(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Streams one entry to `target`; the reason when it fails. An entry that
// unpacks to more or fewer bytes than it declares is damaged, whatever its
// checksum says.
std::optional<UnpackProblem> extractEntry(zip_t* archive, zip_uint64_t index,
                                          const std::string& target, unsigned mode,
                                          uint64_t declared, uint64_t& unpacked) {
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (!file) return "a damaged entry";
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    const int error = errno;
    zip_fclose(file);
    return UnpackProblem::onDisk(error);
  }
  std::optional<UnpackProblem> failure;
  if (::fchmod(fd, mode) != 0) failure = UnpackProblem::onDisk(errno);
  std::vector<char> buf(1 << 16);
  uint64_t read = 0;
  while (!failure) {
    zip_int64_t n = zip_fread(file, buf.data(), buf.size());
    if (n < 0) {
      failure = "a damaged entry";
      break;
    }
    if (n == 0) {
      if (read != declared) failure = "a damaged entry";
      break;
    }
    read += static_cast<uint64_t>(n);
    if (read > declared) {
      failure = "a damaged entry";
      break;
    }
    unpacked += static_cast<uint64_t>(n);
    if (unpacked > timings().maxUnpacked) {
      failure = "more content than an app bundle holds";
      break;
    }
    if (!writeAll(fd, buf.data(), static_cast<size_t>(n))) failure = UnpackProblem::onDisk(errno);
  }
  // A damaged entry also shows up as a checksum error at close.
  if (zip_fclose(file) != 0 && !failure) failure = "a damaged entry";
  if (::close(fd) != 0 && !failure) failure = UnpackProblem::onDisk(errno);
  return failure;
}

// Why an entry's name cannot be unpacked as it stands, if it cannot. Only
// what our own bundles use passes: plain ASCII letters, digits and "._+-@,"
// in components that are neither empty, "." nor "..". That also keeps out a
// backslash (a separator once the archive is read on another system), a NUL
// (libzip reports it as a space, so spaces go too) and any name the Mac's
// file system would fold onto another through its case or Unicode rules.
std::optional<std::string> nameProblem(std::string_view name) {
  if (name.empty() || name.front() == '/') return "an entry outside the app";
  if (name.back() == '/') name.remove_suffix(1);  // a folder
  for (size_t start = 0; start <= name.size();) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    const std::string_view part = name.substr(start, slash - start);
    if (part == "..") return "an entry outside the app";
    if (part.empty() || part == ".") return "an entry with a name no bundle uses";
    for (char c : part) {
      if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9') &&
          std::string_view("._+-@,").find(c) == std::string_view::npos)
        return "an entry with a name no bundle uses";
    }
    start = slash + 1;
  }
  return std::nullopt;
}

// Why the entry cannot be unpacked as what its archive says it is, if it
// cannot: by the Unix mode recorded for it, a link, a device or anything
// else that is neither a file nor a folder. Such entries are never created,
// so an archive that holds one would unpack to something it does not say.
std::optional<std::string> typeProblem(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0)
    return "a damaged entry";
  if (system != ZIP_OPSYS_UNIX) return std::nullopt;
  const unsigned type = (attributes >> 16) & S_IFMT;
  if (type != 0 && type != S_IFREG && type != S_IFDIR) return "a link or special file";
  return std::nullopt;
}

// Unpacks every entry below `newDir`, stopping at the first problem; the
// reason when the install must be abandoned. Every name is checked before
// anything is written.
std::optional<UnpackProblem> unpack(zip_t* archive, uint64_t archiveSize, const std::string& newDir) {
  zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count <= 0) return "an empty archive";
  if (count > timings().maxArchiveEntries) return "more entries than an app bundle holds";
  struct Entry {
    zip_uint64_t index;
    std::string name;  // below the bundle, without the top folder
    bool folder;
    zip_uint64_t size;
  };
  std::vector<Entry> entries;
  // Keyed without case: on the Mac's usual disks two names that differ only
  // in case are one file, and the later entry would replace the earlier.
  std::set<std::string> seen;
  uint64_t declared = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
        !(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE) || st.comp_size > archiveSize)
      return "a damaged entry";
    std::string name = st.name;
    if (name.rfind(archivePrefix, 0) == 0) name.erase(0, std::string(archivePrefix).size());
    if (name.empty()) continue;  // the top folder itself
    if (auto problem = nameProblem(name)) return problem;
    if (auto problem = typeProblem(archive, index)) return problem;
    const bool folder = name.back() == '/';
    if (folder) name.pop_back();
    if (!seen.insert(asciiLowered(name)).second) return "two entries for one file";
    // Declared sizes can refuse an archive early; they never let one through.
    declared += std::min<zip_uint64_t>(st.size, timings().maxUnpacked + 1);
    if (declared > timings().maxUnpacked) return "more content than an app bundle holds";
    entries.push_back({index, std::move(name), folder, st.size});
  }
  uint64_t unpacked = 0;
  for (const auto& entry : entries) {
    std::string target = cleanPath(joinPath(newDir, entry.name));
    if (target != newDir && target.rfind(newDir + "/", 0) != 0) return "an entry outside the app";
    if (entry.folder) {
      if (!makeFolders(target)) return UnpackProblem::onDisk(errno);
      continue;
    }
    if (!makeFolders(parentPath(target))) return UnpackProblem::onDisk(errno);
    if (auto failure = extractEntry(archive, entry.index, target, entryMode(entry.name),
                                    entry.size, unpacked))
      return failure;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> unpackUpdate(int fd, const std::string& newDir) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return "the download is not a readable archive";
  // libzip takes the descriptor it is given; the caller keeps its own.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  int error = 0;
  zip_t* archive = own >= 0 ? zip_fdopen(own, ZIP_RDONLY, &error) : nullptr;
  if (!archive) {
    if (own >= 0) ::close(own);
    return "the download is not a readable archive";
  }
  removeTree(newDir);
  std::optional<UnpackProblem> failure = unpack(archive, static_cast<uint64_t>(st.st_size), newDir);
  zip_discard(archive);
  if (!failure) return std::nullopt;
  if (failure->error != 0)
    return diskProblem("the new version could not be written", parentPath(newDir), failure->error);
  return "the archive holds " + failure->text;
}

std::optional<std::string> unpackUpdate(const std::string& archivePath, const std::string& newDir) {
  const int fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "the download is not a readable archive";
  std::optional<std::string> failure = unpackUpdate(fd, newDir);
  ::close(fd);
  return failure;
}

std::optional<std::string> checkStagedPrograms(const std::string& newDir,
                                               const std::vector<std::string>& files,
                                               const std::function<bool(const std::string&)>& isProgram) {
  for (const std::string& file : files) {
    const std::string path = joinPath(newDir, file);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 ||
        !(st.st_mode & S_IXUSR) || !isProgram(path))
      return "no usable " + file;
  }
  return std::nullopt;
}

std::optional<std::string> checkStagedBundle(const std::string& newDir, const std::string& arch,
                                             const std::function<bool(const std::string&)>& isProgram) {
  return checkStagedPrograms(newDir, {"Contents/MacOS/Quorrel", "Contents/Resources/quorrel-" + arch},
                             isProgram);
}

std::string appBundle() {
  std::string path = platform::executablePath();
  for (int i = 0; i < 3; ++i) path = parentPath(path);
  return path;
}

namespace {
std::once_flag blockedLook;
std::atomic<bool> blockedFound{false};
}  // namespace

bool updatesBlocked() {
  std::call_once(blockedLook, [] {
    const std::string bundle = appBundle();
    // The path alone tells a translocated app, wherever macOS put its copy;
    // a read-only bundle or folder is asked of the kernel, which says so
    // for a read-only disk even to root. Outside a bundle (a build folder)
    // the install replaces nothing, so there is nothing to be blocked.
    const bool blocked =
        platform::executablePath().find("/AppTranslocation/") != std::string::npos ||
        (hasSuffix(bundle, ".app") &&
         (platform::folderReadOnly(bundle) || platform::folderReadOnly(parentPath(bundle))));
    blockedFound = blocked;
    if (blocked) logf("%s", moveToApplications);
  });
  return blockedFound.load();
}

bool updatesBlockedAsFound() { return blockedFound.load(); }

namespace {

// The build of the archive waiting in `pendingUpdate`, and the newest build
// whose install failed: that one is not downloaded or tried again until a
// newer build appears or the agent restarts.
std::atomic<double> waitingBuild{0};
std::atomic<double> refusedBuild{0};
// Set once the agent is ending: no install, no start of another copy.
std::atomic<bool> ending{false};
// The SHA-256 the signed list named for the waiting archive, under `mu`.
std::string waitingDigest;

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

void setWaitingUpdate(double build, const std::string& sha256) {
  waitingBuild = build;
  std::lock_guard lock(mu);
  waitingDigest = sha256;
}

bool buildRefused(double build) { return build <= refusedBuild.load(); }

double waitingUpdateBuild() { return waitingBuild.load(); }

std::string versionText(double build) {
  return "2.0 (" + std::to_string(static_cast<long long>(build)) + ")";
}

void keepUpdateForNextStart() {
  ending = true;
  // An install past its own look at `ending` finishes under the lock.
  std::lock_guard serial(installLock);
}

void applyPendingUpdate() {
  std::lock_guard serial(installLock);
  std::string archivePath;
  std::string digest;
  {
    std::lock_guard lock(mu);
    archivePath = pendingUpdate;
    digest = waitingDigest;
  }
  // Installing while the system shuts down could be cut off between the two
  // renames, leaving no app where the user keeps it; the next start installs.
  if (archivePath.empty() || ending) return;

  const std::string bundle = appBundle();
  // Outside an application bundle (a build folder, say) the folder three
  // levels up holds unrelated files: never replace it.
  if (!hasSuffix(bundle, ".app") || updatesBlocked()) return;

  const std::string newDir = bundle + ".new";
  const std::string oldDir = bundle + ".old";
  // The file waited in the data folder since its download was checked:
  // whatever stands at its path now is checked again, and what is unpacked
  // is read from the very descriptor whose bytes matched.
  const int fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  std::optional<std::string> failure;
  if (fd < 0) {
    failure = "the download is gone";
  } else if (digest.empty() || sha256HexOfFile(fd, timings().maxArchive) != digest) {
    failure = "the download changed after it was checked";
  } else {
    failure = unpackUpdate(fd, newDir);
  }
  if (fd >= 0) ::close(fd);
  if (!failure) {
    if (auto missing = checkStagedBundle(newDir, platform::archName(), platform::isNativeExecutable)) failure = "the archive holds " + *missing;
  }
  if (failure) {
    abandon(archivePath, newDir, "Could not install the update: " + *failure + ".");
    return;
  }

  removeTree(oldDir);
  bool swapped = false;
  int renameError = 0;
  if (installSteps().renameFolder(bundle.c_str(), oldDir.c_str()) == 0) {
    swapped = installSteps().renameFolder(newDir.c_str(), bundle.c_str()) == 0;
    if (!swapped) {
      renameError = errno;
      // Put the running build back where the user keeps it.
      (void)installSteps().renameFolder(oldDir.c_str(), bundle.c_str());
    }
  } else {
    renameError = errno;
  }
  if (!swapped) {
    abandon(archivePath, newDir,
            "Could not install the update: " +
                diskProblem("Quorrel could not be replaced", parentPath(bundle), renameError) + ".");
    return;
  }
  removeTree(oldDir);
  ::unlink(archivePath.c_str());
  if (ending) {
    // The user asked to quit while the swap ran: the new build is in place
    // and starts when they open Quorrel again.
    {
      std::lock_guard lock(mu);
      if (pendingUpdate == archivePath) pendingUpdate.clear();
    }
    logf("Update installed.");
    return;
  }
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
