#pragma once
// Waiting for a condition in tests: polled, never a fixed sleep.
#include <chrono>
#include <functional>

namespace quorrel::test {

// Polls `condition` every few milliseconds until it holds or `limit` has
// passed; its last answer.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace quorrel::test
