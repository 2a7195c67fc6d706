// The log file that outlives the agent: where a start failure lands today
// and the activity log later. Its rights, its one-entry-one-line rule and
// its rotation at the size limit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/files.h"
#include "core/log_file.h"
#include "support/temp_dir.h"

namespace quorrel {
namespace {

using test::modeOf;

uint64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// The messages of the file's lines, without their time stamps.
std::vector<std::string> messagesIn(const std::string& path) {
  std::vector<std::string> out;
  const std::string text = readFile(path).value_or("");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start + 21, end - start - 21));  // "YYYY-MM-DD HH:MM:SS  "
    start = end + 1;
  }
  return out;
}

TEST(LogFile, CreatesItsFoldersOwnerOnlyAndAppendsOneLinePerEntry) {
  test::TempDir dir;
  const std::string path = dir / "Library/Logs/Quorrel/quorrel.log";
  ASSERT_TRUE(appendLogFile(path, "Quorrel could not start: first."));
  ASSERT_TRUE(appendLogFile(path, "second\nforged line\x7f end"));
  EXPECT_EQ(messagesIn(path),
            (std::vector<std::string>{"Quorrel could not start: first.", "second forged line  end"}));
  EXPECT_EQ(modeOf(path), 0600u);
  for (const char* folder : {"Library", "Library/Logs", "Library/Logs/Quorrel"})
    EXPECT_EQ(modeOf(dir / folder), 0700u) << folder;
}

TEST(LogFile, LineCarriesTheDateAndTime) {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 9;
  t.tm_hour = 7;
  t.tm_min = 5;
  t.tm_sec = 3;
  EXPECT_EQ(logFileLine(t, "ready"), "2024-03-09 07:05:03  ready\n");
}

// A file made earlier under looser rules, or a folder the user already had,
// is used as it is, the file closed to others.
TEST(LogFile, AnExistingFileIsClosedToOthers) {
  test::TempDir dir;
  const std::string path = dir / "quorrel.log";
  ASSERT_TRUE(test::writeTextFile(path, "2024-01-01 00:00:00  earlier\n", 0644));
  ASSERT_TRUE(appendLogFile(path, "later"));
  EXPECT_EQ(messagesIn(path), (std::vector<std::string>{"earlier", "later"}));
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(LogFile, RotatesWhenTheNextLineWouldPassTheLimitKeepingOneOlderFile) {
  test::TempDir dir;
  const std::string path = dir / "quorrel.log";
  const std::string line = "the next entry";
  const size_t lineSize = 21 + line.size() + 1;
  // Exactly at the limit with the line: still one file.
  ASSERT_TRUE(test::writeTextFile(path, std::string(logFileLimit - lineSize, 'a'), 0600));
  ASSERT_TRUE(appendLogFile(path, line));
  EXPECT_EQ(fileSize(path), logFileLimit);
  EXPECT_EQ(::access((path + ".1").c_str(), F_OK), -1);

  // One byte more and the full file moves aside, replacing the older one.
  ASSERT_TRUE(test::writeTextFile(path + ".1", "the oldest, dropped", 0600));
  ASSERT_TRUE(appendLogFile(path, "past the limit"));
  EXPECT_EQ(messagesIn(path), std::vector<std::string>{"past the limit"});
  EXPECT_EQ(fileSize(path + ".1"), logFileLimit);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(path + ".1"), 0600u);
}

// Never written through a link or into anything but a plain file.
TEST(LogFile, WritesNothingThroughALinkOrIntoAFolder) {
  test::TempDir dir;
  const std::string target = dir / "elsewhere.txt";
  ASSERT_TRUE(test::writeTextFile(target, "kept", 0644));
  ASSERT_EQ(::symlink(target.c_str(), (dir / "linked.log").c_str()), 0);
  EXPECT_FALSE(appendLogFile(dir / "linked.log", "x"));
  EXPECT_EQ(readFile(target).value_or(""), "kept");
  ASSERT_EQ(::mkdir((dir / "folder.log").c_str(), 0700), 0);
  EXPECT_FALSE(appendLogFile(dir / "folder.log", "x"));
  ASSERT_EQ(::mkfifo((dir / "pipe.log").c_str(), 0600), 0);
  EXPECT_FALSE(appendLogFile(dir / "pipe.log", "x"));  // fails at once, never waits for a reader
  EXPECT_FALSE(appendLogFile("", "x"));
}

}  // namespace
}  // namespace quorrel
