#pragma once
// Running the proxy core on a generated configuration file. Reads only
// `dataDir` and `exeDir`; safe to call from several tasks at once as long as
// they use distinct file names.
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
// Writes `config` to `fileName` in the data folder (whole, 0600, indented)
// and starts the proxy core on it without waiting. A core that exits at once
// still counts as started: watching for that is the caller's job.
// The core is tied to the agent's life where the system allows, and listed
// in "cores.json" in the data folder until it ends.
[[nodiscard]] XrayStart startXray(const json& config, const std::string& fileName);

// Ends the proxy cores that an earlier run recorded in "cores.json" and that
// still run the core program it recorded; never any other process. Call at
// start, before anything starts a core. Blocks briefly (file I/O).
void endLeftoverCores();

}  // namespace quorrel
