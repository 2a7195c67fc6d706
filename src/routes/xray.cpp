#include "routes/xray.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "core/files.h"
#include "core/state.h"
#include "core/tasks.h"
#include "core/timings.h"
#include "net/tcp_ping.h"
#include "platform/platform.h"

namespace quorrel {

namespace {

// The cores this run started and that have not ended: pid to program. Its
// own lock, never held with `mu`; the file is rewritten whole on each change.
// Never destroyed: a core's reaper thread is detached and may end its wait
// while the process exits and runs static destructors.
struct CoreRecord {
  std::mutex lock;
  std::map<int, std::string> live;
  // Per configuration file: how many cores were started on it.
  std::map<std::string, uint64_t> generations;
};

CoreRecord& cores() {
  static CoreRecord* record = new CoreRecord;
  return *record;
}

std::string coresFile() { return dataPath("cores.json"); }

// Call with the record's lock held.
void saveCores(const std::string& file) {
  json list = json::array();
  for (const auto& [pid, path] : cores().live) list.push_back(json{{"pid", pid}, {"path", path}});
  // Best effort: without the record only the watcher of each core protects.
  (void)writeFileAtomic(file, writeIndented(json{{"cores", list}}), 0600);
}

// `config` is the configuration file the core runs on: it holds the exit's
// keys, so it goes when the core ends, unless a later core was started on
// the same file name (`generation`, from configGeneration) meanwhile.
void recordCore(const std::shared_ptr<Process>& proc, const std::string& path,
                const std::string& config, uint64_t generation) {
  // The file's path is taken here, on the caller's thread: the reaper below
  // must not read `dataDir`, which only the start-up (or a test's set-up)
  // writes, and which a reaper outliving its caller could see change.
  std::string file = coresFile();
  // The control server refuses what the core carries to it for others.
  platform::addCarrier(proc->pid());
  {
    std::lock_guard lock(cores().lock);
    cores().live[proc->pid()] = path;
    saveCores(file);
  }
  // Refused (logged by go): the record and the file stay until the next
  // start's clean-up or the sign-out, which remove them; the pid stays a
  // carrier, whose connections are refused, which is the safe side.
  (void)go([proc, file = std::move(file), config, generation] {
    proc->wait();
    platform::removeCarrier(proc->pid());
    std::lock_guard lock(cores().lock);
    cores().live.erase(proc->pid());
    saveCores(file);
    if (cores().generations[config] == generation) ::unlink(config.c_str());
  });
}

// Counts the starts on `config` before its file is written: a core that
// ends afterwards sees it moved on and leaves the newer file alone.
uint64_t configGeneration(const std::string& config) {
  std::lock_guard lock(cores().lock);
  return ++cores().generations[config];
}

// Every configuration name a core was started on.
const char* const configNames[] = {"config.json", "probe.json", "retest.json"};

}  // namespace

void endLeftoverCores() {
  auto text = readFile(coresFile());
  if (!text) return;
  auto doc = parseObject(*text);
  // The file is the user's to write, and so is anything planted in it: only
  // a process of this user that runs a program of the agent's core's name is
  // ever ended. By name, not by the whole path: an app that macOS ran from a
  // random translocated folder records another path at every start.
  const std::string ourName = fileNameOf(xrayBin());
  const unsigned me = ::geteuid();
  for (const json& core : asList(doc.value_or(json::object()), "cores")) {
    const std::optional<int64_t> pid = wholeNumber(core, "pid", 2, INT_MAX);
    if (!pid || *pid == ::getpid() || fileNameOf(str(core, "path")) != ourName) continue;
    const int target = static_cast<int>(*pid);
    if (fileNameOf(platform::processExecutable(target)) == ourName && platform::processOwner(target) == me)
      ::kill(static_cast<pid_t>(target), SIGKILL);
  }
  std::lock_guard lock(cores().lock);
  cores().live.clear();
  saveCores(coresFile());
}

void removeCoreConfigs() {
  for (const char* name : configNames) ::unlink(dataPath(name).c_str());
}

std::string xrayBin() { return joinPath(exeDir, "xray-" + platform::archName()); }

namespace {

// Reads the core's log from `fd` until the core and every copy of the write
// end are gone, handing each line to `onLine`; closes `fd`.
void readCoreLog(int fd, const CoreLogSink& onLine) {
  constexpr size_t longestLine = 16 << 10;
  std::string line;
  bool dropping = false;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        if (!dropping || !line.empty()) onLine(line);
        line.clear();
        dropping = false;
      } else if (line.size() < longestLine) {
        line += buf[i];
      } else {
        dropping = true;
      }
    }
  }
  ::close(fd);
}

}  // namespace

bool reportsOutboundFailure(std::string_view line, std::string_view hop) {
  // The address ends where the log's text around it does: "1.2.3.4:80" must
  // not match "1.2.3.4:8080".
  if (hop.empty() || line.find("failed to process outbound traffic") == std::string_view::npos)
    return false;
  for (size_t at = line.find(hop); at != std::string_view::npos; at = line.find(hop, at + 1)) {
    const size_t end = at + hop.size();
    const bool startsClean = at == 0 || !std::isalnum(static_cast<unsigned char>(line[at - 1]));
    const bool endsClean = end == line.size() || !std::isdigit(static_cast<unsigned char>(line[end]));
    if (startsClean && endsClean) return true;
  }
  return false;
}

bool reportsTunnelUse(std::string_view line, std::string_view ownTarget) {
  // "<date> <time> [from ]<source> accepted <target> [<in> -> <out>]" (or
  // "[<out>]" alone, or ">>" for the arrow).
  const size_t accepted = line.find(" accepted ");
  const size_t open = line.rfind('[');
  if (accepted == std::string_view::npos || open == std::string_view::npos || open < accepted)
    return false;
  const size_t close = line.find(']', open);
  if (close == std::string_view::npos) return false;
  std::string_view route = line.substr(open + 1, close - open - 1);
  for (std::string_view arrow : {"->", ">>"}) {
    if (size_t at = route.rfind(arrow); at != std::string_view::npos) route = route.substr(at + 2);
  }
  while (!route.empty() && route.front() == ' ') route.remove_prefix(1);
  while (!route.empty() && route.back() == ' ') route.remove_suffix(1);
  if (route != "proxy") return false;
  const std::string_view target = line.substr(accepted + 10, open - accepted - 10);
  return ownTarget.empty() || target.find(ownTarget) == std::string_view::npos;
}

XrayStart startXray(const json& config, const std::string& fileName, CoreLogSink onLine) {
  XrayStart result;
  const std::string path = dataPath(fileName);
  const uint64_t generation = configGeneration(path);
  errno = 0;
  if (!writeFileAtomic(path, writeIndented(config), 0600)) {
    int err = errno;
    result.error = "cannot write " + path + (err ? std::string(": ") + std::strerror(err) : "");
    return result;
  }
  const std::string bin = xrayBin();
  SpawnOptions options{bin, {"run", "-c", path}, exeDir};
  options.endsWithAgent = true;
  int logEnds[2] = {-1, -1};
  if (onLine) {
    // The reader first: a core must never write to a log nobody reads.
    if (!closeOnExecPipe(logEnds)) {
      result.error = std::string("cannot make a pipe for its log: ") + std::strerror(errno);
      return result;
    }
    if (!go([fd = logEnds[0], onLine] { readCoreLog(fd, onLine); })) {
      ::close(logEnds[0]);
      ::close(logEnds[1]);
      result.error = "the system allows no more threads";
      return result;
    }
    options.stdoutDescriptor = logEnds[1];
  }
  errno = 0;
  result.proc = spawnProcess(options);
  // The core holds its own copy now; without one, the reader sees the end.
  if (logEnds[1] >= 0) {
    const int err = errno;
    ::close(logEnds[1]);
    errno = err;
  }
  if (result.proc) recordCore(result.proc, cleanPath(bin), path, generation);
  if (!result.proc) {
    int err = errno;
    result.error = "cannot run " + bin + (err ? std::string(": ") + std::strerror(err) : "");
  }
  return result;
}

CoreStart awaitListeners(Process& core, const std::vector<int>& ports,
                         std::chrono::milliseconds limit) {
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + limit;
  const auto poll = timings().readinessPoll;
  std::vector<bool> open(ports.size(), false);
  size_t closed = ports.size();
  for (;;) {
    for (size_t n = 0; n < ports.size(); ++n) {
      // A closed loopback port refuses at once; the limit only matters on a
      // machine too loaded to answer.
      if (!open[n] && connectWithin(joinHostPort("127.0.0.1", ports[n]), poll)) {
        open[n] = true;
        --closed;
      }
    }
    if (closed == 0) return core.ended() ? CoreStart::ended : CoreStart::listening;
    const auto now = steady_clock::now();
    if (now >= deadline) return core.ended() ? CoreStart::ended : CoreStart::timedOut;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (core.waitFor(std::min(poll, left))) return CoreStart::ended;
  }
}

}  // namespace quorrel
