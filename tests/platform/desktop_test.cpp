// What the platform layer tells about the user's side of the machine: where
// the log file lives and whether a folder can be written. The answers of a
// read-only file system and of a user without permission come from child
// processes that make them (a private mount, another uid), so nothing
// outside the test changes.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/desktop.h"
#include "support/temp_dir.h"

namespace quorrel {
namespace {

TEST(LogFilePath, IsTheStateFolderUnderHome) {
  test::TempHome home;
  EXPECT_EQ(platform::logFilePath(), home.home() + "/.local/state/quorrel/quorrel.log");
  ::unsetenv("HOME");
  EXPECT_EQ(platform::logFilePath(), "");
}

TEST(FolderReadOnly, AWritableOrMissingFolderIsNot) {
  test::TempDir dir;
  EXPECT_FALSE(platform::folderReadOnly(dir.path()));
  EXPECT_FALSE(platform::folderReadOnly(dir / "missing"));
}

// The answer in a child: `prepare` runs there first (system calls only: the
// test process may have threads); 0 false, 1 true, 2 prepare failed.
int answerInChild(const std::string& path, bool (*prepare)(const char*)) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (!prepare(path.c_str())) ::_exit(2);
    ::_exit(platform::folderReadOnly(path) ? 1 : 0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A read-only file system is read-only to root as well: what a translocated
// app or a mounted disk image sits on.
TEST(FolderReadOnly, AReadOnlyFileSystemIsEvenForRoot) {
  test::TempDir dir;
  const int answer = answerInChild(dir.path(), [](const char* path) {
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", path, "tmpfs", MS_RDONLY, nullptr) == 0;
  });
  if (answer == 2) GTEST_SKIP() << "no private read-only mount can be made here";
  EXPECT_EQ(answer, 1);
}

// Permission bits stop a user, never root: the kernel's answer for each.
TEST(FolderReadOnly, AFolderWithoutWritePermissionIsForAUserOnly) {
  test::TempDir dir;
  const std::string locked = dir / "locked";
  ASSERT_TRUE(std::filesystem::create_directory(locked));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  if (::geteuid() == 0) {
    EXPECT_FALSE(platform::folderReadOnly(locked));
    EXPECT_EQ(answerInChild(locked, [](const char*) { return ::setgid(65534) == 0 && ::setuid(65534) == 0; }), 1);
  } else {
    EXPECT_TRUE(platform::folderReadOnly(locked));
  }
  ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
}

}  // namespace
}  // namespace quorrel
