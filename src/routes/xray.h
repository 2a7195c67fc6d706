#pragma once
// Running the proxy core on a generated configuration file.
#include <memory>
#include <string>

#include "core/json.h"
#include "platform/process.h"

namespace quorrel {

// exeDir joined with "xray-" and the architecture name.
std::string xrayBin();

struct XrayStart {
  std::shared_ptr<Process> proc;  // the caller owns it: kill and/or wait
  std::string error;              // set when proc is null
};
// Writes `config` to `fileName` in the data folder (0600, indented) and
// starts the proxy core on it.
XrayStart startXray(const json& config, const std::string& fileName);

}  // namespace quorrel
