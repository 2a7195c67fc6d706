#pragma once
#include <string>
#include <string_view>

namespace quorrel {
// SHA-256 of `data` as 64 lower-case hexadecimal digits ("" if it fails).
std::string sha256Hex(std::string_view data);
}  // namespace quorrel
