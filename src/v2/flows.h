#pragma once
#include <string>

#include "core/json.h"
#include "routes/route.h"

namespace quorrel {
bool autoConnect();
std::string autoFile();
void v2search();
// Caller must not hold `mu`; v2pick takes it for its whole run.
RouteRef v2pick(const json& selection);
void v2connect(const json& selection);
void findAndConnect();
}  // namespace quorrel
