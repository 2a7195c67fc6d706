#pragma once
// Exits, countries and the chosen-country file.
#include <string>
#include <vector>

#include "core/json.h"

namespace quorrel {

std::string countryOf(const json& exit);
std::vector<std::string> countries();
std::string exitCountry(const std::string& exitName);
std::string codeOf(const std::string& country);
std::string countryFile();
std::string chosenCountry();

}  // namespace quorrel
