#pragma once
// Bringing one route up as the live connection and taking it down.
#include "routes/route.h"

namespace quorrel {
// Run from a background task: takes at least 800 ms once the core started.
void connect(RouteRef route);
// Ends the live connection; logs "Disconnected." when logIt.
void disconnect(bool logIt);
}  // namespace quorrel
