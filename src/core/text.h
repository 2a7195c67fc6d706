#pragma once
#include <string>

namespace quorrel {
// `text` without leading and trailing white space.
std::string trimmed(const std::string& text);
}  // namespace quorrel
