#include "update/update_timer.h"

#include "core/timings.h"

#include <thread>

#include "update/app_update.h"

namespace quorrel {

void runUpdateTimer(const std::function<bool(std::chrono::milliseconds)>& sleep,
                    const std::function<void()>& check) {
  if (!sleep(timings().firstUpdateCheck)) return;
  for (;;) {
    check();
    // Measured from the end of the check: a slow download never makes two
    // checks follow each other closely.
    if (!sleep(timings().updateCheckInterval)) return;
  }
}

void runUpdateTimer() {
  runUpdateTimer(
      [](std::chrono::milliseconds pause) {
        std::this_thread::sleep_for(pause);
        return true;
      },
      checkAppUpdate);
}

}  // namespace quorrel
