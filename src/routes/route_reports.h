#pragma once
// The entry relays' route reports ("routes.json"): which of their routes
// work, with their latency and throughput as the relay measured them.
//
// A report comes over plain HTTP, so anyone on the path may write it. It is
// read once per relay into one small entry per exit and method it names,
// never kept as a document: a few megabytes of empty lines cost nothing.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/route.h"

namespace quorrel {

// What a report's lines for one exit and method come to, read in list order
// so that the last line decides: whether the route works, and the last
// plausible figures given (nullopt: no line gave one).
struct ReportedRoute {
  bool works = false;
  std::optional<double> latencyMs;
  std::optional<double> mbps;
};

// (exit name, method key) → its entry.
using RouteReport = std::map<std::pair<std::string, std::string>, ReportedRoute, std::less<>>;

// Reads a report document: nullopt when it is not a JSON object. Lines for
// a method the agent does not know are skipped, and at most `maxEntries`
// exit-and-method entries are kept (the first ones named); later lines for
// those entries still count. Never blocks; no lock needed.
std::optional<RouteReport> readRouteReport(std::string_view text, size_t maxEntries);

// Marks the route Reported, with the entry's verdict and figures, when the
// report has an entry for its exit and method. No lock needed beyond the
// route's owner's.
void applyReport(Route& route, const RouteReport& report);

}  // namespace quorrel
