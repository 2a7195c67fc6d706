/*
 * Checks the start-up folders through the globals dataDir and exeDir, which are read only while a
 * TempHome stands; the empty-home case calls dataDirFor directly instead.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/startup.h"
#include "core/state.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace quorrel {
namespace {

TEST(StartupFolders, DataFolderUnderHomeCreatedOwnerOnly) {
  test::TempHome home;
  EXPECT_EQ(dataDir, home.home() + "/Library/Application Support/Quorrel");
  struct stat st {};
  ASSERT_EQ(::stat(dataDir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A data folder made earlier with looser rights is closed at start: the
// sign-in and the proxy journal live in it.
TEST(StartupFolders, AnExistingDataFolderIsMadeOwnerOnly) {
  test::TempHome home;
  ASSERT_EQ(::chmod(dataDir.c_str(), 0755), 0);
  // The folder already exists at 0755 here, so creating it with the right mode is not enough: this
  // call must tighten it.
  settleFolders();
  struct stat st {};
  ASSERT_EQ(::stat(dataDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(StartupFolders, EmptyHomeGivesARelativeDataFolder) {
  EXPECT_EQ(dataDirFor(""), "Library/Application Support/Quorrel");
}

TEST(StartupFolders, ExecutableFolderIsAbsoluteAndHoldsThisProgram) {
  test::TempHome home;
  ASSERT_FALSE(exeDir.empty());
  EXPECT_EQ(exeDir[0], '/');
  std::string self = platform::executablePath();
  EXPECT_EQ(self.substr(0, exeDir.size() + 1), exeDir + "/");
  // No slash may follow the folder's own: with exeDir "/a/b" the search starts at index 5, so
  // "/a/b/c/prog" would fail.
  EXPECT_EQ(self.find('/', exeDir.size() + 1), std::string::npos);
}

}  // namespace
}  // namespace quorrel
