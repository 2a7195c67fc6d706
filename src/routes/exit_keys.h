#pragma once
#include <vector>

#include "core/json.h"

namespace quorrel {
// The list's exits merged with the signed-in account's keys, in list order:
// one object per (exit, account entry of the same name). Empty when signed
// out. Takes `mu` only to copy the keys, then reads and parses the stored
// list: call without `mu`.
std::vector<json> exitsWithKeys();
}  // namespace quorrel
