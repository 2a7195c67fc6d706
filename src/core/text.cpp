#include "core/text.h"

#include <cstdint>
#include <cstdio>

namespace quorrel {

namespace {

bool isSpace(uint32_t cp) {
  switch (cp) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The code point that starts at `at` and its length in bytes; a byte that
// doesn't start a valid sequence counts as itself (never white space).
uint32_t decodeAt(const std::string& s, size_t at, size_t& length) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = byte(at);
  length = 1;
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n <= 1 || at + n > s.size()) return c;
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((byte(at + k) & 0xC0) != 0x80) return c;
    cp = (cp << 6) | (byte(at + k) & 0x3F);
  }
  length = n;
  return cp;
}

}  // namespace

std::string trimmed(const std::string& text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t length;
    if (!isSpace(decodeAt(text, begin, length))) break;
    begin += length;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4)
      --start;
    size_t length;
    uint32_t cp = decodeAt(text, start, length);
    if (start + length != end) {
      // Not one whole character: a stray byte, never white space.
      break;
    }
    if (!isSpace(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string formattedList(const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, again);
  va_end(again);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
  }
  return out;
}

std::string formatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = formattedList(format, args);
  va_end(args);
  return out;
}

std::string asciiLowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace quorrel
