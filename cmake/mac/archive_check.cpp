// Checks a Mac update archive made on another system the way a Mac's update
// install will: unpackUpdate, then the staged-bundle check for each Mac
// architecture, with the Mach-O reader in place of this system's own idea
// of a program. Also wants each architecture's proxy core, which the
// install does not check but a connection needs.
//   quorrel_mac_archive_check ARCHIVE
// Prints one line per architecture; exits 0 only when both pass.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/files.h"
#include "platform/executable_format.h"
#include "update/unpack.h"

int main(int argc, char** argv) {
  using namespace quorrel;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ARCHIVE\n", argv[0]);
    return 2;
  }
  char folder[] = "/tmp/quorrel-archive-check.XXXXXX";
  if (!::mkdtemp(folder)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string staged = joinPath(folder, "Quorrel.app.new");
  // Unpacked once: what each CPU's check reads is the same tree.
  std::optional<std::string> unpacked = unpackUpdate(argv[1], staged);
  int failures = 0;
  for (const std::string arch : {"arm64", "x86_64"}) {
    std::optional<std::string> problem;
    if (unpacked) {
      problem = "the archive holds " + *unpacked;
    } else {
      const auto isProgram = [&](const std::string& path) { return platform::isMachOProgramFor(path, arch); };
      problem = checkStagedBundle(staged, arch, isProgram);
      if (!problem) problem = checkStagedPrograms(staged, {"Contents/Resources/xray-" + arch}, isProgram);
    }
    std::printf("%s: %s\n", arch.c_str(), problem ? problem->c_str() : "the install would accept it");
    if (problem) ++failures;
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return failures ? 1 : 0;
}
