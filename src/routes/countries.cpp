/*
 * Maps the exits of the current server list to country names and two-letter codes, and reads back
 * the chosen country. Both lookups over the list share one walker, whose visitor returns true to
 * stop early. Both name a country through countryOf, the same rule findRoutes applies when it
 * compares exits with the chosen country, so the strings must stay identical byte for byte.
 */
#include "routes/countries.h"

#include <algorithm>

#include "core/files.h"
#include "core/text.h"
#include "directory/server_list.h"
#include "platform/stored_value.h"

namespace quorrel {

const std::map<std::string, std::string> countryCodes{
    {"Germany", "DE"},
    {"USA", "US"},
    {"United States", "US"},
    {"Netherlands", "NL"},
    {"Switzerland", "CH"},
    {"Finland", "FI"},
    {"Turkey", "TR"},
    {"T\xC3\xBCrkiye", "TR"},
    {"United Kingdom", "GB"},
    {"UK", "GB"},
    {"France", "FR"},
    {"United Arab Emirates", "AE"},
    {"UAE", "AE"},
};

std::string countryOf(const json& exit) {
  std::string country = str(exit, "country");
  return country.empty() ? str(exit, "name") : country;
}

namespace {
// The list's exits, read in place: a poll must not copy the list.
template <class Visit>
void forEachExit(const json& list, Visit visit) {
  const json& exits = member(list, "exits");
  if (!exits.is_array()) return;
  for (const json& exit : exits)
    if (exit.is_object() && visit(exit)) return;
}
}  // namespace

std::vector<std::string> countries() {
  std::vector<std::string> out;
  forEachExit(*currentList(), [&](const json& exit) {
    std::string country = countryOf(exit);
    if (std::find(out.begin(), out.end(), country) == out.end()) out.push_back(country);
    // Returning false keeps the walk going, since every exit has to be seen.
    return false;
  });
  return out;
}

std::string exitCountry(const std::string& exitName) {
  std::string country = exitName;
  forEachExit(*currentList(), [&](const json& exit) {
    if (str(exit, "name") != exitName) return false;
    country = countryOf(exit);
    return true;
  });
  return country;
}

std::string codeOf(const std::string& country) {
  auto it = countryCodes.find(country);
  if (it != countryCodes.end()) return it->second;
  if (country.size() < 2) return "??";
  // Cuts bytes, not characters: "Poland" gives "PO", while a name starting with a two-byte UTF-8
  // letter gives that letter alone.
  std::string code = country.substr(0, 2);
  // Byte-wise and locale-free: only ASCII letters change.
  for (char& c : code)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return code;
}

std::string countryFile() { return dataPath("country.txt"); }

std::string chosenCountry() {
  // Allocated once and never deleted, so it stays usable while other static objects are destroyed
  // at exit.
  static StoredValue<std::string>& stored = *new StoredValue<std::string>(
      [](const std::optional<std::string>& text) { return text ? trimmed(*text) : std::string(); });
  return stored.get(countryFile());
}

}  // namespace quorrel
