#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/files.h"
#include "update/child_processes.h"

namespace quorrel {

namespace {
// The parent pid from /proc/<pid>/stat; the command name before it may hold
// spaces and parentheses, so the fields are counted after the last ')'.
pid_t parentOf(const std::string& pid) {
  auto stat = readFile("/proc/" + pid + "/stat");
  if (!stat) return -1;
  auto close = stat->rfind(')');
  if (close == std::string::npos || close + 4 >= stat->size()) return -1;
  // ") S 1234 ..."
  return static_cast<pid_t>(std::strtol(stat->c_str() + close + 4, nullptr, 10));
}
}  // namespace

void killChildProcesses() {
  DIR* proc = opendir("/proc");
  if (!proc) return;
  const pid_t self = getpid();
  while (dirent* entry = readdir(proc)) {
    std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (parentOf(name) == self) ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
  }
  closedir(proc);
}

}  // namespace quorrel
