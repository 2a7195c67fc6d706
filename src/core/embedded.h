#pragma once
// Bytes compiled into the agent: the deployment's values and the two pages.
#include <string>
#include <string_view>

namespace quorrel::embedded {
extern const std::string_view builtinList;  // built-in server list, as-is
extern const std::string_view listKeyHex;   // list-signing key modulus, hex
extern const std::string_view checkURLText; // connectivity-check URL, one line
extern const std::string_view checkCA;      // CA certificates for it, or empty
extern const std::string_view mainPage;
extern const std::string_view oldPage;
}  // namespace quorrel::embedded

namespace quorrel {
// `checkURL` with surrounding white space removed.
std::string checkURL();
// The modulus hex digits with white space removed.
std::string listKeyModulusHex();
}  // namespace quorrel
