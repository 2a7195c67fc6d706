// A downloaded update archive unpacked into a staging folder: whatever the
// archive holds, nothing may be written outside that folder, no link may be
// made, and no more than the bound may land on disk.
#include <stdint.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/files.h"
#include "core/timings.h"
#include "fuzz_support.h"
#include "update/unpack.h"

using namespace quorrel;
using fuzz::require;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view sentinelText = "the user's own file\n";

// Every path below `root` with its kind, so that a run can be compared with
// what was there before it.
uint64_t checkTree(const fs::path& root, const fs::path& staging) {
  uint64_t bytes = 0;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    require(!error, "the tree can be walked");
    const fs::path& path = it->path();
    const std::string text = path.string();
    bool inside = text.rfind(staging.string() + "/", 0) == 0;
    if (!inside) {
      require(path == staging || path == root / "sibling" || path == root / "sibling" / "keep.txt" ||
                  path == root / "archive.zip",
              "nothing written outside the staging folder");
      continue;
    }
    require(!it->is_symlink(), "no link unpacked");
    if (it->is_regular_file()) bytes += it->file_size();
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A small bound, so that a bomb is cut early and a run stays fast.
  timings().maxUnpacked = 1 << 20;
  timings().maxArchiveEntries = 200;
  const fs::path root = fs::path(fuzz::scratchFolder()) / "install";
  std::error_code ignored;
  fs::remove_all(root, ignored);
  fs::create_directories(root / "sibling");
  require(writeFileAtomic((root / "sibling" / "keep.txt").string(), sentinelText), "a sentinel");
  const std::string archive = (root / "archive.zip").string();
  require(writeFileAtomic(archive, std::string_view(reinterpret_cast<const char*>(data), size)),
          "the archive is stored");

  const fs::path staging = root / "Quorrel.app.new";
  (void)unpackUpdate(archive, staging.string());

  uint64_t bytes = checkTree(root, staging);
  require(bytes <= timings().maxUnpacked, "no more unpacked than the bound");
  require(readFile((root / "sibling" / "keep.txt").string()) == std::string(sentinelText),
          "the sentinel is untouched");
  return 0;
}
