#pragma once
#include <vector>

#include "core/json.h"

namespace quorrel {
// The list's exits merged with the signed-in account's keys, in list order:
// one object per (exit, account entry of the same name). Empty when signed
// out. Takes `mu` for the whole call: never call it while holding `mu`.
std::vector<json> exitsWithKeys();
}  // namespace quorrel
