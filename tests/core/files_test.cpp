// Whole-file reads of what the data folder holds: anything planted there in
// a file's place, or a file far larger than any the agent writes, is refused
// at once instead of holding or swelling the reader.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "core/files.h"
#include "support/temp_dir.h"

namespace quorrel {
namespace {

TEST(ReadFile, OnlyARegularFileWithinItsBoundIsRead) {
  test::TempDir dir;
  const std::string plain = dir.path() + "/plain.json";
  const std::string fifo = dir.path() + "/servers.json";
  const std::string huge = dir.path() + "/huge.json";
  ASSERT_TRUE(writeFileAtomic(plain, "{}"));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(writeFileAtomic(huge, std::string(maxStoredFile + 1, ' ')));

  EXPECT_EQ(readFile(plain), "{}");
  // No writer ever opens the FIFO: a blocking read would never return.
  const auto start = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_FALSE(readFile(fifo).has_value());
  EXPECT_EQ(errno, EINVAL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(readFile(dir.path()).has_value()) << "a folder";
  errno = 0;
  EXPECT_FALSE(readFile(huge).has_value());
  EXPECT_EQ(errno, EFBIG);
  // A caller that expects a larger file says so.
  EXPECT_EQ(readFile(huge, maxStoredFile + 1).value_or("").size(), maxStoredFile + 1);
}

}  // namespace
}  // namespace quorrel
