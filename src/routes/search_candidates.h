#pragma once
// Building the search's routes and the configuration that confirms the best
// of them through one proxy-core run.
#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/route.h"
#include "routes/route_reports.h"

namespace quorrel {

// entry address → that entry's route report.
using ReportTable = std::map<std::string, RouteReport>;

// How many exit-and-method entries a relay's report may keep for a list
// with `exits` exits: each has four methods through the relay, and the
// list may grow by a refresh while the report is read.
size_t reportEntriesFor(size_t exits);

// Every route over the list's entries (in `allEntries` order) and then
// direct, for each of `exits` and each method, with the entries' reports
// applied. Measures start at -1; nothing is scored yet.
std::vector<RouteRef> buildRoutes(const json& list, const std::vector<json>& exits,
                                  const ReportTable& reports);

// The probe configuration: candidate n (0, 1, …) gets the SOCKS inbound
// "inp<n>" on ports[n] and the outbound "p<n>", joined by a routing rule.
json probeConfig(const std::vector<RouteRef>& candidates, const std::vector<int>& ports);

}  // namespace quorrel
