#pragma once
// The signed server list: the stored copy in the data folder, else the
// built-in one.
#include <string_view>

#include "core/json.h"

namespace quorrel {

// A freshly parsed server list document; never fails (built-in at worst).
json publicList();
// True only when `signature` is a valid signature of `data` under the
// built-in list-signing key.
bool signatureOK(std::string_view data, std::string_view signature);

}  // namespace quorrel
