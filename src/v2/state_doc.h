#pragma once
// The v2 state document: the one picture of the agent the main page draws.
#include <string>
#include <vector>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/route.h"

namespace quorrel {

// The v2 state document: one consistent snapshot. Looks at the stamps of the
// files it needs (the stored server list, the autoconnect setting), reading
// one only when it changed, then takes `mu` for the build itself, which does
// no I/O. Call without `mu`.
json v2state();
// One route entry; reads the route without locking (v2state holds `mu`).
json v2routeJSON(const Route& route);

// Puts "reconnecting", "offline" and "blocked" into a state document (the
// v2 one or the legacy one), each only while it holds. Caller holds `mu`.
void putTroubleKeysLocked(json& doc);

// The location code the page shows for each exit name (codeOf of
// exitCountry), kept per server list in use: a newly stored list takes
// effect at the next call. May read the stored list when it changed: call
// without `mu`. The table itself never changes once made.
using ExitCodeTable = std::shared_ptr<const std::map<std::string, std::string, std::less<>>>;
ExitCodeTable exitCodeTable();
// The code of each route's exit in `table`, in order. No I/O; callable under
// `mu` (which guards `routes` when they are the shared list).
std::vector<std::string> exitCodes(const ExitCodeTable& table, const std::vector<RouteRef>& routes);
// Forgets the table (sign-out, tests), so the next call reads the list anew.
void forgetExitCodes();

}  // namespace quorrel
