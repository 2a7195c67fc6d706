#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/text.h"

namespace quorrel {
namespace {

TEST(Trimmed, RemovesAsciiAndUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  demo \t\n", "demo"},
      {"\u00a0demo\u00a0", "demo"},            // no-break space
      {"\u3000demo\u3000", "demo"},            // ideographic space
      {"\u2028demo\u2029", "demo"},            // line and paragraph separators
      {"\u2003\u200a demo \u202f\u205f", "demo"},
      {"de\u00a0mo", "de\u00a0mo"},            // inside stays
      {"\u00a0\u3000 ", ""},
      {"", ""},
      {"caf\u00e9", "caf\u00e9"},              // a letter is not space
      {"\u200bdemo", "\u200bdemo"},            // zero-width space is no white space
      {"demo\xc2", "demo\xc2"},                // a stray byte stays
      {"\xc0\xa0" "demo", "\xc0\xa0" "demo"},  // an overlong space is no space
  };
  for (const auto& c : cases) EXPECT_EQ(trimmed(c.in), c.out) << c.in;
}

TEST(Utf8Length, CountsOneWholeValidCharacterOrNothing) {
  struct Case {
    std::string_view text;
    size_t length;
  } cases[] = {
      {"a", 1},
      {"\x7f", 1},
      {"\u00e9", 2},
      {"\u20ac", 3},
      {"\U0001F600", 4},
      {"\U0010FFFF", 4},
      {"\x80", 0},                  // a continuation byte alone
      {"\xc0\x80", 0},              // overlong NUL
      {"\xe0\x80\xaf", 0},          // overlong '/'
      {"\xed\xa0\x80", 0},          // a surrogate
      {"\xf4\x90\x80\x80", 0},      // past U+10FFFF
      {"\xe2\x82", 0},              // cut off by the end
      {"\xe2\x28\xa1", 0},          // broken by an ASCII byte
      {"\xff", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8Length(c.text, 0), c.length) << testing::PrintToString(std::string(c.text));
}

}  // namespace
}  // namespace quorrel
