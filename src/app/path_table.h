#pragma once
// The agent's whole path table: the two pages, the "/v2/" interface and the
// legacy endpoints. Built once at start-up; the control frame serves it
// without knowing any of the flows behind it.
#include "control/server.h"

namespace quorrel {

PathTable buildPathTable();

}  // namespace quorrel
