#pragma once
#include <string>

namespace quorrel {
// Retests the route with this id on its own; call without `mu`.
void v2retest(const std::string& id);
// Whether a request through the live connection succeeds; call without `mu`.
bool v2verify();
}  // namespace quorrel
