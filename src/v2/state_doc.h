#pragma once
#include "core/json.h"
#include "routes/route.h"

namespace quorrel {
// The v2 state document; takes `mu` itself.
json v2state();
// One route entry; reads the route without locking (v2state holds `mu`).
json v2routeJSON(const Route& route);
}  // namespace quorrel
