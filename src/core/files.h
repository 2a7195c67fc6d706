#pragma once
// Whole-file reads and writes. Writes replace the file atomically (temporary
// file in the same folder, then rename), so a reader never meets half a file.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorrel {

// The whole of a regular file of at most `limit` bytes; nullopt (errno set:
// EINVAL for anything but a regular file, EFBIG past the limit) otherwise.
// Never waits for a writer. The default fits every file the agent stores:
// the largest, the server list, is bounded by the download limit.
inline constexpr size_t maxStoredFile = 4u << 20;
[[nodiscard]] std::optional<std::string> readFile(const std::string& path,
                                                  size_t limit = maxStoredFile);
[[nodiscard]] bool writeFileAtomic(const std::string& path, std::string_view data,
                                   unsigned mode = 0600);
// How many files writeFileAtomic has replaced so far: a reader that keeps a
// file's content learns that one of them may have changed, even when the
// file system's times are too coarse to tell. Never blocks.
uint64_t filesWritten();
// `dataDir` joined with a file name.
std::string dataPath(const std::string& name);
// The folder part of a path ("" when it has none).
std::string parentPath(const std::string& path);
// The same path without "." parts, ".." parts that name a parent, or
// repeated slashes ("/a/./b//../c" is "/a/c"). Purely textual.
std::string cleanPath(const std::string& path);
// Creates `path` and each missing parent with exactly `mode`; true when
// `path` is a folder afterwards. A link to a folder counts as one only with
// `throughLinks` (the user's own folders may be links; a folder being
// unpacked from a download may not).
[[nodiscard]] bool makeFolders(const std::string& path, unsigned mode, bool throughLinks);
// The last part of a path ("/a/b" is "b"; a path without a slash is its own).
std::string fileNameOf(const std::string& path);
// a + "/" + b, without doubling a slash.
std::string joinPath(const std::string& a, const std::string& b);

}  // namespace quorrel
