#pragma once
// Looking at other processes through /proc (Linux only): a test's view of
// the children an agent runs. Blocking file reads; no locks.
#include <sys/types.h>

#include <string>
#include <vector>

namespace quorrel::test {

// The processes whose parent is `parent` now (empty when /proc cannot be read).
std::vector<pid_t> childProcesses(pid_t parent);
// The whole of /proc/<pid>/<name> ("cmdline", "environ", ...), NUL bytes
// turned into spaces; "" when it cannot be read (the process ended).
std::string procText(pid_t pid, const std::string& name);
// Voluntary context switches of every thread of this process so far: how
// often its threads went to sleep, and so were woken.
long processWakeUps();
// The running processes whose executable lies below `folder` (an ended one
// that waits to be collected is not counted).
std::vector<pid_t> processesBelow(const std::string& folder);
// The first child of `parent` whose command line contains `text`; 0 when none.
pid_t childMentioning(pid_t parent, const std::string& text);

}  // namespace quorrel::test
