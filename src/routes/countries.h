#pragma once
// Exits, countries and the chosen-country file. The functions that look at
// exits read the current server list through publicList() on every call and
// take no lock.
#include <map>
#include <string>
#include <vector>

#include "core/json.h"

namespace quorrel {

// Country name (matched byte for byte) to two-letter code.
extern const std::map<std::string, std::string> countryCodes;

// The exit's "country" when it is a non-empty string, else its "name".
std::string countryOf(const json& exit);
// countryOf of every exit of the current list, each once, first seen first.
std::vector<std::string> countries();
// countryOf of the first exit named `exitName`; the name itself when none is.
std::string exitCountry(const std::string& exitName);
// The table's code, else "??" below two bytes, else the first two bytes in
// upper case.
std::string codeOf(const std::string& country);
// "country.txt" in the data folder.
std::string countryFile();
// The chosen country without surrounding white space; "" when unset or
// unreadable (every country allowed).
std::string chosenCountry();

}  // namespace quorrel
