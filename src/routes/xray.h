#pragma once
// Running the proxy core on a generated configuration file. Reads only
// `dataDir` and `exeDir`; safe to call from several tasks at once as long as
// they use distinct file names.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
// and starts the proxy core on it without waiting. The file holds the
// exit's keys: it is removed when that core ends (unless written again for
// the next one meanwhile). `fileName` is "config.json", "probe.json" or
// "retest.json". A core that exits at once
// still counts as started: watching for that is the caller's job.
// The core is tied to the agent's life where the system allows, and listed
// in "cores.json" in the data folder until it ends.
//
// With `onLine`, the core's standard output (its log) is read line by line
// as it comes, on a thread of its own that ends with the core, and each line
// (at most 16 KiB; the rest of a longer one is dropped) is handed to
// `onLine` there. Without a thread for that, the core is not started: a log
// nobody reads would stall it once the pipe is full.
using CoreLogSink = std::function<void(const std::string& line)>;
[[nodiscard]] XrayStart startXray(const json& config, const std::string& fileName,
                                  CoreLogSink onLine = nullptr);

// Whether one line of the core's log reports a user connection it could not
// carry through an outbound whose first hop is `hop` ("host:port"): the
// core's "failed to process outbound traffic" warning naming that address.
bool reportsOutboundFailure(std::string_view line, std::string_view hop);

// Whether one line of the core's access log records a user connection sent
// through the tunnel (the outbound tagged "proxy"), other than one to
// `ownTarget` ("host:port", the agent's own route checks): the tunnel is in
// use. Connections the routing sends "direct" don't count.
bool reportsTunnelUse(std::string_view line, std::string_view ownTarget);

// How a core's start went, as far as its listeners show it.
enum class CoreStart {
  listening,  // every port accepted a connection and the core still runs
  ended,      // the core ended (before or while its listeners opened)
  timedOut,   // `limit` passed with some port still closed; the core runs
};
// Waits until every port in `ports` accepts a TCP connection on 127.0.0.1,
// the core ends, or `limit` passes, whichever comes first. The ports must
// have been free when chosen; as another program could have taken one since,
// the core must still be running once they all answer. Blocks (polls at
// timings().readinessPoll); never under `mu`.
[[nodiscard]] CoreStart awaitListeners(Process& core, const std::vector<int>& ports,
                                       std::chrono::milliseconds limit);

// Removes every configuration file a core is started on ("config.json",
// "probe.json", "retest.json"), at sign-out: a core still running has read
// its own. Blocks briefly (file I/O); call without `mu`.
void removeCoreConfigs();

// Ends the proxy cores that an earlier run recorded in "cores.json" and that
// still run the core program it recorded; never any other process. Call at
// start, before anything starts a core. Blocks briefly (file I/O).
void endLeftoverCores();

}  // namespace quorrel
