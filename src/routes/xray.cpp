#include "routes/xray.h"

#include <cerrno>
#include <cstring>

#include "core/files.h"
#include "core/state.h"
#include "platform/platform.h"

namespace quorrel {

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
  result.proc = spawnProcess(SpawnOptions{bin, {"run", "-c", path}, exeDir});
  if (!result.proc) {
    int err = errno;
    result.error = "cannot run " + bin + (err ? std::string(": ") + std::strerror(err) : "");
  }
  return result;
}

}  // namespace quorrel
