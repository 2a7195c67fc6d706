#pragma once
#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

namespace quorrel {
// The length in bytes of the UTF-8 character that starts at `s[at]`: 1 for
// ASCII, 2 to 4 for a valid sequence, 0 when the bytes there are not one
// (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF
// or cut off by the end).
size_t utf8Length(std::string_view s, size_t at);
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
