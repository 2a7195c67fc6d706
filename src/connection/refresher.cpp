#include "connection/refresher.h"

#include <mutex>
#include <thread>

#include "connection/connection.h"
#include "core/state.h"
#include "core/timings.h"
#include "directory/account.h"
#include "directory/list_refresh.h"

namespace quorrel {

bool connectionLive() {
  std::lock_guard lock(mu);
  return connState == "connected" || connState == "connecting";
}

void runRefresher(const RefresherSteps& steps) {
  while (steps.sleep(timings().refreshInterval)) {
    bool connected;
    {
      std::lock_guard lock(mu);
      connected = connState == "connected";
    }
    if (!connected) continue;
    uint64_t revokedBefore = signInRevocations();
    steps.refreshAccount();
    // The sign-in was revoked: no tunnel stays up for a signed-out user.
    if (signInRevocations() != revokedBefore && connectionLive()) disconnect(false);
    steps.updateList();
  }
}

void runRefresher() {
  runRefresher({[](std::chrono::milliseconds pause) {
                  std::this_thread::sleep_for(pause);
                  return true;
                },
                refreshAccount, [] { (void)updateList(); }});
}

}  // namespace quorrel
