/*
 * Asks libproc for this process's direct children and sends them SIGKILL without waiting for them
 * to end.
 */
#include <libproc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "update/child_processes.h"

namespace quorrel {

void killChildProcesses() {
  std::vector<pid_t> pids(1024);
  // Answers the number of pids written (or -1).
  int count = proc_listchildpids(getpid(), pids.data(),
                                 static_cast<int>(pids.size() * sizeof(pid_t)));
  if (count <= 0) return;
  size_t n = std::min(static_cast<size_t>(count), pids.size());
  // Pid 0 would make kill signal the agent's own process group.
  for (size_t i = 0; i < n; ++i)
    if (pids[i] > 0) ::kill(pids[i], SIGKILL);
}

}  // namespace quorrel
