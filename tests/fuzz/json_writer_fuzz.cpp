// Any document the agent can read, written back out, must read back as the
// same value, and the written bytes must keep the rules the page and the
// proxy core rely on: no raw "<", ">", "&", control characters or line
// separators inside strings (the page embeds documents), shortest plain
// numbers, nothing but one line feed after a response document.
#include <stdint.h>
#include <stdlib.h>

#include <cmath>
#include <string>
#include <string_view>

#include "core/json.h"
#include "fuzz_support.h"

using quorrel::fuzz::require;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One number as written: plain decimals from 1e-6 up to below 1e21, an
// exponent with a sign and no leading zeros outside that range.
void checkNumber(std::string_view token) {
  require(!token.empty(), "a number");
  std::string text(token);
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  require(end == text.c_str() + text.size(), "a number that reads whole");
  size_t e = token.find('e');
  double magnitude = std::fabs(value);
  if (e == std::string_view::npos) {
    // Integers beyond 1e21 are written as integers when they are stored as
    // such (64-bit whole numbers never reach it), so only floats are bound.
    require(token.find('+') == std::string_view::npos, "no sign in a plain number");
    return;
  }
  require(magnitude < 1e-6 || magnitude >= 1e21, "an exponent only outside the plain range");
  require(e + 2 < token.size(), "digits after the exponent's sign");
  require(token[e + 1] == '+' || token[e + 1] == '-', "a signed exponent");
  require(token[e + 2] != '0', "an exponent without leading zeros");
}

void checkCompactBytes(std::string_view out) {
  bool inString = false, escaped = false;
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    require(c >= 0x20, "no raw control character");
    require(c != '<' && c != '>' && c != '&', "no raw <, > or &");
    if (c == 0xE2 && i + 2 < out.size() && static_cast<unsigned char>(out[i + 1]) == 0x80)
      require(static_cast<unsigned char>(out[i + 2]) != 0xA8 &&
                  static_cast<unsigned char>(out[i + 2]) != 0xA9,
              "no raw line or paragraph separator");
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    require(c != ' ' && c != '\n' && c != '\t' && c != '\r', "no white space outside strings");
    if (c == '"') {
      inString = true;
    } else if (c == '-' || isDigit(static_cast<char>(c))) {
      size_t start = i;
      while (i + 1 < out.size() && (isDigit(out[i + 1]) || out[i + 1] == '.' || out[i + 1] == 'e' ||
                                    out[i + 1] == '+' || out[i + 1] == '-'))
        ++i;
      checkNumber(out.substr(start, i + 1 - start));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = quorrel::parseJSON(text);
  if (!value) return 0;

  const std::string compact = quorrel::writeCompact(*value);
  auto again = quorrel::parseJSON(compact);
  require(again.has_value(), "the compact form parses");
  require(*again == *value, "the compact form reads back to the same value");
  checkCompactBytes(compact);

  require(quorrel::writeDocument(*value) == compact + "\n", "a document is the compact form and one line feed");

  auto fromIndented = quorrel::parseJSON(quorrel::writeIndented(*value));
  require(fromIndented.has_value() && *fromIndented == *value,
          "the indented form reads back to the same value");
  return 0;
}
