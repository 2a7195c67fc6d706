#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorrel {
// SHA-256 of `data` as 64 lower-case hexadecimal digits ("" if it fails).
std::string sha256Hex(std::string_view data);
// The same of all that the open file `fd` holds, read from its start
// (pread: the descriptor's offset is left alone); nullopt when reading
// fails or the file holds more than `limit` bytes. Blocks on file I/O.
std::optional<std::string> sha256HexOfFile(int fd, uint64_t limit);
}  // namespace quorrel
