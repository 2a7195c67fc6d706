#include "connection/refresher.h"

#include <mutex>
#include <thread>

#include "core/state.h"
#include "directory/account.h"
#include "directory/list_refresh.h"

namespace quorrel {

void runRefresher(const RefresherSteps& steps) {
  while (steps.sleep(refreshInterval)) {
    bool connected;
    {
      std::lock_guard lock(mu);
      connected = connState == "connected";
    }
    if (!connected) continue;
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
