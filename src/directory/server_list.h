#pragma once
// The signed server list: the stored copy in the data folder, else the
// built-in one.
#include <string_view>

#include "core/json.h"

namespace quorrel {

// A freshly parsed server list document; never fails (built-in at worst).
// Reads the stored file and parses both copies: call without `mu`.
json publicList();
// True only when `signature` is a valid signature of `data` under the
// built-in list-signing key. Pure computation; callable anywhere.
bool signatureOK(std::string_view data, std::string_view signature);

}  // namespace quorrel
