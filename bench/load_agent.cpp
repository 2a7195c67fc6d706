// The agent as scripts/bench-load drives it: its control server and path
// table on 127.0.0.1:47321, over the state of a signed-in, connected session
// with 60 routes and 200 log lines (bench/seeded_state.h). The background
// tasks of a real start (refresher, update timer, health watch, the sign-in
// kick-off) are left out: they would replace the seeded routes with a search
// against a service this machine does not have. Data lives under HOME.
// Prints "ready" once it serves, then runs until it is ended.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/path_table.h"
#include "control/server.h"
#include "core/files.h"
#include "core/state.h"
#include "platform/platform.h"

#include "seeded_state.h"

using namespace quorrel;

int main() {
  // As the agent itself: a client that goes away mid-answer must not end
  // it, and thousands of connections need descriptors.
  signal(SIGPIPE, SIG_IGN);
  platform::raiseOpenFileLimit();
  platform::limitAllocatorArenas();
  std::string home = platform::homeDir();
  if (home.empty()) {
    std::fprintf(stderr, "HOME is not set\n");
    return 1;
  }
  dataDir = home + "/data";
  if (!makeFolders(dataDir, 0700, true)) {
    std::fprintf(stderr, "cannot create %s\n", dataDir.c_str());
    return 1;
  }
  bench::fillState();
  if (!serveUI(buildPathTable()).empty()) {
    std::fprintf(stderr, "port %d is taken (is an agent running?)\n", controlPort);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}
