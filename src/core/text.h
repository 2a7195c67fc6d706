#pragma once
#include <string>

namespace quorrel {
// `text` without leading and trailing white space: ASCII white space and the
// Unicode space characters (no-break space U+00A0, ideographic space U+3000,
// line and paragraph separators, ...), which a pasted name often carries.
std::string trimmed(const std::string& text);
}  // namespace quorrel
