/*
 * Strips white space, inner characters included, from two compiled-in texts, building a new string
 * on each call.
 */
#include "core/embedded.h"

#include <cctype>

namespace quorrel {

namespace {
std::string withoutSpace(std::string_view s) {
  std::string out;
  // isspace is undefined for negative values, hence the cast.
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  return out;
}
}  // namespace

std::string checkURL() { return withoutSpace(embedded::checkURLText); }
std::string listKeyModulusHex() { return withoutSpace(embedded::listKeyHex); }

}  // namespace quorrel
