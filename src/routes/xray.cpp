#include "routes/xray.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "core/files.h"
#include "core/state.h"
#include "platform/platform.h"

namespace quorrel {

namespace {

// The cores this run started and that have not ended: pid to program. Its
// own lock, never held with `mu`; the file is rewritten whole on each change.
std::mutex coresLock;
std::map<int, std::string> liveCores;

std::string coresFile() { return dataPath("cores.json"); }

void saveCores() {
  json list = json::array();
  for (const auto& [pid, path] : liveCores) list.push_back(json{{"pid", pid}, {"path", path}});
  // Best effort: without the record only the parent-death tie protects.
  (void)writeFileAtomic(coresFile(), writeIndented(json{{"cores", list}}), 0600);
}

void recordCore(const std::shared_ptr<Process>& proc, const std::string& path) {
  {
    std::lock_guard lock(coresLock);
    liveCores[proc->pid()] = path;
    saveCores();
  }
  std::thread([proc] {
    proc->wait();
    std::lock_guard lock(coresLock);
    liveCores.erase(proc->pid());
    saveCores();
  }).detach();
}

}  // namespace

void endLeftoverCores() {
  auto text = readFile(coresFile());
  if (!text) return;
  auto doc = parseObject(*text);
  for (const json& core : asList(doc.value_or(json::object()), "cores")) {
    int pid = static_cast<int>(num(core, "pid"));
    std::string path = str(core, "path");
    if (pid <= 1 || path.empty() || pid == ::getpid()) continue;
    if (platform::processExecutable(pid) == path) ::kill(pid, SIGKILL);
  }
  std::lock_guard lock(coresLock);
  liveCores.clear();
  saveCores();
}

std::string xrayBin() { return joinPath(exeDir, "xray-" + platform::archName()); }

XrayStart startXray(const json& config, const std::string& fileName) {
  XrayStart result;
  const std::string path = dataPath(fileName);
  errno = 0;
  if (!writeFileAtomic(path, writeIndented(config), 0600)) {
    int err = errno;
    result.error = "cannot write " + path + (err ? std::string(": ") + std::strerror(err) : "");
    return result;
  }
  const std::string bin = xrayBin();
  errno = 0;
  SpawnOptions options{bin, {"run", "-c", path}, exeDir};
  options.endsWithAgent = true;
  result.proc = spawnProcess(options);
  if (result.proc) recordCore(result.proc, cleanPath(bin));
  if (!result.proc) {
    int err = errno;
    result.error = "cannot run " + bin + (err ? std::string(": ") + std::strerror(err) : "");
  }
  return result;
}

}  // namespace quorrel
