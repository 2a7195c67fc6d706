#include <libproc.h>
#include <signal.h>
#include <unistd.h>

#include <vector>

#include "update/child_processes.h"

namespace quorrel {

void killChildProcesses() {
  std::vector<pid_t> pids(1024);
  int bytes = proc_listchildpids(getpid(), pids.data(),
                                 static_cast<int>(pids.size() * sizeof(pid_t)));
  if (bytes <= 0) return;
  // The call reports a count of pids on some releases and bytes on others.
  size_t count = static_cast<size_t>(bytes);
  if (count > pids.size()) count /= sizeof(pid_t);
  for (size_t i = 0; i < count && i < pids.size(); ++i)
    if (pids[i] > 0) ::kill(pids[i], SIGKILL);
}

}  // namespace quorrel
