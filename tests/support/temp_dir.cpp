/*
 * Hands tests throwaway folders and points HOME at one, with helpers for writing files and reading
 * their modes. TempHome puts HOME back in its destructor body, which runs before its TempDir
 * member removes the folder.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "app/startup.h"
#include "core/state.h"

namespace quorrel::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorrel-test-XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  path_ = made ? made : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::operator/(const std::string& name) const { return path_ + "/" + name; }

TempHome::TempHome() {
  const char* old = getenv("HOME");
  // Kept apart from the value, so that an unset HOME is unset again rather than left empty.
  hadHome_ = old != nullptr;
  if (old) oldHome_ = old;
  setenv("HOME", dir_.path().c_str(), 1);
  resetSharedState();
  settleFolders();
}

TempHome::~TempHome() {
  if (hadHome_) setenv("HOME", oldHome_.c_str(), 1);
  else unsetenv("HOME");
  resetSharedState();
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool writeTextFile(const std::string& path, const std::string& text, unsigned mode) {
  // The umask trims the mode given here and an existing file keeps its old one, hence the fchmod:
  // under umask 077, 0644 would end up as 0600.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::fchmod(fd, mode);
  // Closing comes first in the condition, so the descriptor is released after a short write as
  // well.
  return ::close(fd) == 0 && ok;
}

}  // namespace quorrel::test
