#include <gtest/gtest.h>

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
  };
  for (const auto& c : cases) EXPECT_EQ(trimmed(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quorrel
