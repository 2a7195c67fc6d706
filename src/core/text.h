#pragma once
#include <cstdarg>
#include <string>

namespace quorrel {
// `text` without leading and trailing white space: ASCII white space and the
// Unicode space characters (no-break space U+00A0, ideographic space U+3000,
// line and paragraph separators, ...), which a pasted name often carries.
std::string trimmed(const std::string& text);
// printf-style formatting into a string ("" when the format fails).
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formattedList(const char* format, va_list args);
// `text` with the ASCII capitals A-Z made small; every other byte as it is
// (for names and hex digits, never for words a user reads).
std::string asciiLowered(std::string text);
}  // namespace quorrel
