#pragma once
// The agent's entry: settles its folders, claims the control port (or hands
// over to the running copy), restores the sign-in and starts the background
// tasks. Returns only when the port is taken: 0 after handing over to this
// user's running copy of the agent, 1 when another program holds the port.
// Its arguments are main's: the one option read is platform::atLoginOption
// (a start by the system at login, which opens no page, neither its own
// nor the running copy's); any other argument is ignored, as a start by
// the user may carry what the system adds.
#include <string>

namespace quorrel {

int runAgent(int argc, const char* const* argv);

// Start-up step 1 and 2 (exposed for tests): the data folder from the home
// folder, created 0700, and the executable's folder.
std::string dataDirFor(const std::string& home);
void settleFolders();

}  // namespace quorrel
