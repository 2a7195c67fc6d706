#pragma once
// The v2 state document: the one picture of the agent the main page draws.
#include <string>
#include <vector>

#include "core/json.h"
#include "core/route.h"

namespace quorrel {

// The v2 state document; takes `mu` itself and holds it for the whole build.
json v2state();
// One route entry; reads the route without locking (v2state holds `mu`).
json v2routeJSON(const Route& route);

// The location code the page shows for each route's exit (codeOf of
// exitCountry), in order. Caller holds `mu`, which guards the codes kept per
// server-list content: a newly stored list takes effect at the next call.
std::vector<std::string> exitCodesLocked(const std::vector<RouteRef>& routes);

}  // namespace quorrel
