/*
 * Answers questions about running processes from /proc: children of a process, programs running
 * from a folder, and how often this process's threads gave up the CPU. Processes can vanish during
 * a scan, so an entry that can't be read is skipped or reads as empty text.
 */
#include "support/proc_scan.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <cstdlib>

#include "core/files.h"

namespace quorrel::test {

std::string procText(pid_t pid, const std::string& name) {
  // A process may end while it is read; that reads as nothing, never throws.
  std::string text = readFile("/proc/" + std::to_string(pid) + "/" + name).value_or("");
  // cmdline separates arguments with NUL bytes; as spaces they let a search text span several
  // arguments.
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

std::vector<pid_t> childProcesses(pid_t parent) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses,
    // so the fields are counted from the last ')'.
    const std::string stat = procText(pid, "stat");
    const size_t close = stat.rfind(')');
    // In `12 (a b) S 7` the last ')' is at index 7, and the parent's pid starts four further on,
    // at 11, past the space, the state letter and another space.
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    if (std::atol(stat.c_str() + close + 4) == parent) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

// Looks at direct children only and returns the first match in directory order, or 0 when there is
// none.
pid_t childMentioning(pid_t parent, const std::string& text) {
  for (pid_t pid : childProcesses(parent)) {
    if (procText(pid, "cmdline").find(text) != std::string::npos) return pid;
  }
  return 0;
}

// Sums over the threads alive now. A thread that ends takes its count with it, so compare two
// readings only while the set of threads stays the same.
long processWakeUps() {
  long total = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* task = ::readdir(tasks)) {
      if (task->d_name[0] == '.') continue;
      std::ifstream status(std::string("/proc/self/task/") + task->d_name + "/status");
      // Matching at position 0 leaves out the nonvoluntary_ctxt_switches line; 24 is the length of
      // the label, and stol skips the blank after it.
      for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
    }
    ::closedir(tasks);
  }
  return total;
}

std::vector<pid_t> processesBelow(const std::string& folder) {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
    char buf[4096];
    // readlink adds no terminating NUL, so the text is built from n. It fails for kernel threads
    // and for processes this user may not inspect, which are left out.
    const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    // A zombie's state, after the last ')' of its name, is 'Z'.
    const std::string stat = procText(pid, "stat");
    const size_t close = stat.rfind(')');
    const bool zombie = close != std::string::npos && stat.compare(close + 1, 2, " Z") == 0;
    // The added slash keeps /tmp/a from matching /tmp/ab/tool. The link holds the resolved path,
    // so `folder` must be free of symlinks and have no trailing slash.
    if (std::string(buf, static_cast<size_t>(n)).rfind(folder + "/", 0) == 0 && !zombie) out.push_back(pid);
  }
  closedir(proc);
  return out;
}

}  // namespace quorrel::test
