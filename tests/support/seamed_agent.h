#pragma once
// The agent with test seams as the serial tests start it: a copy in a folder
// of its own beside a link to the proxy-core stand-in (the agent looks for
// its core beside itself), its outside tools stood in for by programs that
// record what they are asked in a `tools` folder.
#include <map>
#include <string>

#include "support/agent_process.h"

namespace quorrel::test {

// Copies the agent into `bin` with the stand-in's link beside it, once: a
// later call with the same folder reuses the copy. Its path, or "" (with a
// test failure) when the copy or the link could not be made.
std::string placeSeamedAgent(const std::string& bin);

// Writes the tools' files into `tools`: the one network service "Wi-Fi" and
// an opener that records the page it is asked to open in "opened.txt".
// False (with a test failure) when a file could not be written.
bool writeToolFiles(const std::string& tools);

// The agent's environment: `home`, a PATH of the system's own folders (a
// slow wrapper found first on PATH can outlast the stand-in core's warm-up
// and fail every confirmation), the recording network settings tool (its
// calls in tools/"calls") and the opener above. Callers add further seams.
std::map<std::string, std::string> seamedEnvironment(const std::string& home, const std::string& tools);

// After starting an agent with the opener above: true once it serves, has
// opened its page (so this agent answers, not another that it handed over
// to) and still runs 300 ms later. Blocks for up to about 15 s; adds a test
// failure and returns false otherwise.
bool servingAsOurs(AgentProcess& agent, const std::string& tools);

}  // namespace quorrel::test
