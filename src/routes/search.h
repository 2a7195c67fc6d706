#pragma once
#include <string>
#include <utility>
#include <vector>

#include "routes/route.h"

namespace quorrel {
// Candidate routes, best first; empty when there is nothing to offer.
// Blocks for the whole search; call without `mu`.
std::vector<RouteRef> findRoutes();
// (mean connect time in ms, loss in percent); (9999, 100) when unreachable.
std::pair<double, double> tcpPing(const std::string& host, int port);
}  // namespace quorrel
