#pragma once
#include <vector>

#include "core/json.h"

namespace quorrel {
// The list's exits merged with the signed-in account's keys, in list order.
std::vector<json> exitsWithKeys();
}  // namespace quorrel
