/*
 * Tests the condition before each 5 ms sleep and once more after the deadline, so even a zero
 * limit checks it once.
 */
#include "support/waiting.h"

#include <thread>

namespace quorrel::test {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace quorrel::test
