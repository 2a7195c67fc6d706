#pragma once
// The older control interface ("/state" and its actions).
#include "control/server.h"

namespace quorrel {
// Registers "/state", "/login", "/power", "/country", "/use", "/logout", "/quit".
void legacyRoutes(PathTable& table);
}  // namespace quorrel
