#include "app/startup.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "app/path_table.h"
#include "connection/refresher.h"
#include "connection/system_proxy.h"
#include "control/server.h"
#include "core/files.h"
#include "core/log.h"
#include "core/state.h"
#include "core/tasks.h"
#include "directory/account.h"
#include "platform/platform.h"
#include "routes/xray.h"
#include "update/app_update.h"
#include "update/update_timer.h"
#include "v2/actions.h"
#include "v2/health.h"

namespace quorrel {

std::string dataDirFor(const std::string& home) {
  return joinPath(joinPath(home, "Library/Application Support"), "Quorrel");
}

void settleFolders() {
  dataDir = dataDirFor(platform::homeDir());
  // A folder that cannot be made shows up as failed saves, which say so.
  (void)makeFolders(dataDir, 0700, true);
  exeDir = parentPath(platform::executablePath());
}

int runAgent() {
  // A client that goes away mid-answer must not end the agent.
  signal(SIGPIPE, SIG_IGN);
  platform::raiseOpenFileLimit();
  settleFolders();

  beforeRestart() = closeControlListener;
  std::string handOver = serveUI(buildPathTable());
  if (!handOver.empty()) {
    platform::openURL(handOver, true);
    return 0;
  }

  // A run that never disconnected (killed, crashed) left the user's proxy
  // settings in its journal: put them back before anything else. Without a
  // journal nothing is touched, so no password dialog appears at start.
  restoreSystemProxyAfterCrash();
  // A core of a run that was killed may still hold the listener ports.
  endLeftoverCores();
  loadAccount();
  logf("Quorrel for Mac ready.");
  startSignedIn();

  go([] { platform::openURL(pageURL, false); });
  go([] { runUpdateTimer(); });
  go([] { runRefresher(); });
  go([] { runHealthWatch(); });

  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace quorrel
