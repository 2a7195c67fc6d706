#pragma once
// The entry relays and the refresh of the stored server list from them.
#include <string>
#include <vector>

#include "core/json.h"

namespace quorrel {

inline constexpr int entryHttpPort = 47199;

// The address of `file` on the relay `host`'s plain HTTP port (the server
// list, its signature, route reports and update archives all live there).
std::string relayURL(const std::string& host, const std::string& file);

// "entries" objects, then copies of "backup_entries" objects marked "backup".
std::vector<json> allEntries(const json& list);
// `str` of each entry's "ip", in entry order (duplicates and "" kept).
std::vector<std::string> entryHosts(const json& list);
// Refreshes "servers.json" from the relays; the version stored, else 0.
// Blocks on the relays (two GETs per relay tried, each bounded); call
// without `mu`. Concurrent calls run one after the other.
int updateList();

}  // namespace quorrel
