#include "connection/refresher.h"

#include <mutex>
#include <thread>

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
    // A refusal of the sign-in ends the connection in the sign-in's own
    // ending (signInEnding), as it does wherever else it is learnt.
    steps.refreshAccount();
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
