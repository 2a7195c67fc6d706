// Runs one self-update step inside whatever folder it was copied to, so that
// tests can place it in a temporary application bundle as
// Contents/MacOS/Quorrel. Usage:
//   update_runner ACTION DATADIR [ARCHIVE] [--open=PATH] [--fail-rename=N[:ERROR]]
//                 [--fail-write=ERROR] [--swap-with=PATH] [--child=PATH] [--state=STATE]
//                 [--max-unpacked=BYTES]
// ACTION: "install" (applyPendingUpdate), "check" (checkAppUpdate) or
// "disconnect" (disconnect of a live stand-in connection). ARCHIVE becomes
// `pendingUpdate`; --open points the opener at a stand-in; --fail-rename
// fails the Nth folder rename, with ERROR (EACCES, EPERM, EROFS, ENOSPC,
// EDQUOT or EIO; EACCES when not given) as the system would; --fail-write
// fails every write of an unpacked file's bytes with ERROR; --swap-with=PATH puts PATH in the archive's
// place after its digest was taken (a file swapped while the update waited
// for the install); --child starts PATH first (a stand-in proxy
// core that outlives its parent) and prints {"child": pid}; --state sets
// `connState` first. When the step
// returns, prints {"log": [...], "pending": "..."} and exits 3; a completed
// install exits 0 from inside the step.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "connection/connection.h"
#include "core/digest.h"
#include "core/files.h"
#include "core/json.h"
#include "core/state.h"
#include "core/timings.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "update/app_update.h"

namespace {
int failingRename = 0;
int renameError = EACCES;
int renameCalls = 0;
int writeError = 0;
int renameOrFail(const char* from, const char* to) {
  if (++renameCalls == failingRename) {
    errno = renameError;
    return -1;
  }
  return ::rename(from, to);
}
ssize_t writeOrFail(int fd, const void* data, size_t size) {
  if (writeError != 0) {
    errno = writeError;
    return -1;
  }
  return ::write(fd, data, size);
}
int errorNamed(const std::string& name) {
  static const std::pair<const char*, int> names[] = {
      {"EACCES", EACCES}, {"EPERM", EPERM},   {"EROFS", EROFS},
      {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EIO", EIO}};
  for (const auto& [known, value] : names)
    if (name == known) return value;
  std::exit(2);
}
}  // namespace

int main(int argc, char** argv) {
  using namespace quorrel;
  if (argc < 3) return 2;
  const std::string action = argv[1];
  dataDir = argv[2];
  std::string archive;
  std::string child;
  std::string swapWith;
  std::string state = "idle";
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--open=", 0) == 0) platform::tools().open = arg.substr(7);
    else if (arg.rfind("--fail-rename=", 0) == 0) {
      const std::string failure = arg.substr(14);
      const size_t colon = failure.find(':');
      failingRename = std::stoi(failure.substr(0, colon));
      if (colon != std::string::npos) renameError = errorNamed(failure.substr(colon + 1));
    } else if (arg.rfind("--fail-write=", 0) == 0) writeError = errorNamed(arg.substr(13));
    else if (arg.rfind("--child=", 0) == 0) child = arg.substr(8);
    else if (arg.rfind("--state=", 0) == 0) state = arg.substr(8);
    else if (arg.rfind("--swap-with=", 0) == 0) swapWith = arg.substr(12);
    else if (arg.rfind("--max-unpacked=", 0) == 0) timings().maxUnpacked = std::stoull(arg.substr(15));
    else archive = arg;
  }
  installSteps().renameFolder = renameOrFail;
  installSteps().writeFile = writeOrFail;
  // As the download leaves it: the archive with the digest it was checked by.
  if (!archive.empty()) setWaitingUpdate(0, sha256Hex(readFile(archive, SIZE_MAX).value_or("")));
  if (!swapWith.empty() && ::rename(swapWith.c_str(), archive.c_str()) != 0) return 2;
  {
    std::lock_guard lock(mu);
    pendingUpdate = archive;
    connState = state;
  }
  std::shared_ptr<Process> proc;
  if (!child.empty()) {
    proc = spawnProcess({child, {"--outlive-parent"}});
    if (!proc) return 2;
    std::printf("%s\n", json{{"child", proc->pid()}}.dump().c_str());
    std::fflush(stdout);
  }

  if (action == "install") {
    applyPendingUpdate();
  } else if (action == "check") {
    checkAppUpdate();
  } else if (action == "disconnect") {
    if (!proc) return 2;
    {
      std::lock_guard lock(mu);
      xrayProc = proc;
      connState = "connected";
    }
    disconnect(false);
  } else {
    return 2;
  }

  json out;
  {
    std::lock_guard lock(mu);
    out = {{"log", json(std::vector<std::string>(logLines.begin(), logLines.end()))},
           {"pending", pendingUpdate}};
  }
  std::printf("%s\n", out.dump().c_str());
  return 3;
}
