/*
 * Validates, trims, formats and lowercases text held as bytes. utf8Length is the strict check;
 * decodeAt builds on it and steps one byte over anything invalid, which lets trimmed walk in from
 * both ends without reading past the string.
 */
#include "core/text.h"

#include <cstdint>
#include <cstdio>

namespace quorrel {

// `at` must be below s.size(): the first byte is read before any length check.
size_t utf8Length(std::string_view s, size_t at) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(at);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else return 0;
  if (at + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(at + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(at + k) & 0x3F);
  }
  // The smallest code point that needs n bytes, indexed by n. C0 AF decodes to 0x2F, below 0x80,
  // so that overlong slash is refused.
  static constexpr uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

namespace {

bool isSpace(uint32_t cp) {
  switch (cp) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The zero width space U+200B lies just outside this range and is kept.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The code point that starts at `at` and its length in bytes; a byte that
// doesn't start a valid sequence counts as itself (never white space).
uint32_t decodeAt(const std::string& s, size_t at, size_t& length) {
  const auto lead = static_cast<unsigned char>(s[at]);
  length = utf8Length(s, at);
  if (length <= 1) {
    length = 1;
    return lead;
  }
  // The shift leaves the lead byte's payload bits: 0x1F for length 2, 0x0F for 3, 0x07 for 4. E3
  // 80 80 starts as 3 and ends as 0x3000.
  uint32_t cp = lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[at + k]) & 0x3F);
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
  // The backward scan stops at `begin`, so text of white space alone gives an empty string.
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    // Steps over three continuation bytes at most, as a character has no more than four bytes.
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
  // The measuring pass uses up its va_list, so it gets a copy and `args` stays fresh for the real
  // pass.
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, again);
  va_end(again);
  std::string out;
  if (n > 0) {
    // One byte more for the terminating zero, cut off again below: "abc" gives n = 3, a buffer of
    // 4 and a result of 3.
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

// Independent of the locale, unlike std::tolower; UTF-8 sequences survive because none of their
// bytes lies in A-Z.
std::string asciiLowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace quorrel
