#pragma once
#include <string>
#include <utility>
#include <vector>

#include "core/route.h"

namespace quorrel {
// Candidate routes, best first; empty when there is nothing to offer.
// Blocks for the whole search; call without `mu`.
std::vector<RouteRef> findRoutes();
}  // namespace quorrel
