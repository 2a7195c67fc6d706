#pragma once
// The current control interface: "/v2/state" and the eight "/v2/" actions.
#include "control/server.h"

namespace quorrel {

// v2 form of the guard: the handler receives the request body's first JSON
// value as an object (an empty object for anything else).
GuardedHandler v2post(std::function<json(const json&)> handler);

// Registers the "/v2/" rows in the path table.
void v2routes(PathTable& table);

}  // namespace quorrel
