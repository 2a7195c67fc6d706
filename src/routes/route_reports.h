#pragma once
// The entry relays' route reports ("routes.json"): which of their routes
// work, with their latency and throughput as the relay measured them.
#include "core/json.h"
#include "core/route.h"

namespace quorrel {

// Applies every line of `report` that names the route's exit and method, in
// list order, so the last matching line decides. A route with any matching
// line becomes Reported.
void applyReport(Route& route, const json& report);

}  // namespace quorrel
