#pragma once
#include <mutex>
#include <string>

namespace quorrel {
// Retests the route with this id on its own; call without `mu`.
void v2retest(const std::string& id);
// The right to run instead of a retest: owned when no retest ran, and no
// retest starts while it is held (one waits for it). Never blocks.
std::unique_lock<std::mutex> tryHoldRetests();
// Whether a request through the live connection succeeds; call without `mu`.
bool v2verify();
}  // namespace quorrel
