#pragma once
// The entry relays and the refresh of the stored server list from them.
#include <string>
#include <vector>

#include "core/json.h"

namespace quorrel {

inline constexpr int entryHttpPort = 47199;

// "entries" objects, then copies of "backup_entries" objects marked "backup".
std::vector<json> allEntries(const json& list);
// `str` of each entry's "ip", in entry order (duplicates and "" kept).
std::vector<std::string> entryHosts(const json& list);
// Refreshes "servers.json" from the relays; the version stored, else 0.
int updateList();

}  // namespace quorrel
