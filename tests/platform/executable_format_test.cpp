// The Mach-O reader that the Mac's update install trusts to tell a program
// for this machine from anything else, on small hand-made headers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/executable_format.h"
#include "support/macho_fixture.h"
#include "support/temp_dir.h"

namespace quorrel {
namespace {

using test::Bytes;
using test::machThin;
using test::machUniversal;
constexpr uint32_t arm64 = test::machArm64;
constexpr uint32_t x86_64 = test::machX86_64;

// One file image with the answer expected for each architecture; name only labels a failure.
struct Case {
  const char* name;
  Bytes bytes;
  bool forArm64;
  bool forX86_64;
};

TEST(MachOProgram, AcceptsOnlyProgramsForTheAskedArchitecture) {
  Bytes elf = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0};
  // Padded beyond the 32 bytes of a 64-bit Mach-O header, so the magic has to turn it away, not
  // the length.
  elf.resize(64, 0);
  Bytes cutShort = machThin(arm64);
  // Ten bytes hold the magic and the CPU type whole but end before the file type, so a reader must
  // check the length before it trusts the header.
  cutShort.resize(10);
  // The cut leaves the universal header in place while its table still names a slice that the file
  // no longer holds in full.
  Bytes sliceOutsideFile = machUniversal({machThin(arm64)}, {arm64});
  sliceOutsideFile.resize(4096);
  Bytes javaClass;  // same magic as a universal file, a version where slices would be
  test::appendBig32(javaClass, 0xcafebabe);
  // Read as a slice count, 0x34 is 52. At 20 bytes an entry that table needs 1040 bytes, far more
  // than the 64 here.
  test::appendBig32(javaClass, 0x00000034);
  javaClass.resize(64, 0);
  // A universal file passes only when a slice's own header agrees with the table: the x86_64 image
  // listed as arm64 is refused for both.
  const std::vector<Case> cases = {
      {"thin arm64", machThin(arm64), true, false},
      {"thin x86_64", machThin(x86_64), false, true},
      {"universal, both", machUniversal({machThin(x86_64), machThin(arm64)}, {x86_64, arm64}), true, true},
      {"universal 64-bit header, both", machUniversal({machThin(x86_64), machThin(arm64)}, {x86_64, arm64}, true), true, true},
      {"universal, x86_64 only", machUniversal({machThin(x86_64)}, {x86_64}), false, true},
      {"universal whose slice is another CPU than it says", machUniversal({machThin(x86_64)}, {arm64}), false, false},
      {"a library, not a program", machThin(arm64, test::machDylib), false, false},
      {"32-bit image", machThin(arm64, test::machExecutable, 0xfeedface), false, false},
      {"big-endian thin magic", machThin(arm64, test::machExecutable, 0xcffaedfe), false, false},
      {"ELF", elf, false, false},
      {"cut short", cutShort, false, false},
      {"slice past the end", sliceOutsideFile, false, false},
      {"Java class file", javaClass, false, false},
      {"empty", Bytes{}, false, false},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir / "program";
    // Every case overwrites the same path with mode 0755, so a missing execute bit cannot be the
    // reason for a refusal.
    ASSERT_TRUE(test::writeTextFile(path, test::asText(c.bytes), 0755));
    EXPECT_EQ(platform::isMachOProgramFor(path, "arm64"), c.forArm64) << c.name;
    EXPECT_EQ(platform::isMachOProgramFor(path, "x86_64"), c.forX86_64) << c.name;
    // An architecture name outside the two gets a no even for images that are valid programs.
    EXPECT_FALSE(platform::isMachOProgramFor(path, "ppc")) << c.name;
  }
  // A file that cannot be opened is a plain no as well.
  EXPECT_FALSE(platform::isMachOProgramFor(dir / "missing", "arm64"));
}

}  // namespace
}  // namespace quorrel
