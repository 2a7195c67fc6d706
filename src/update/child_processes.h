#pragma once
// The agent's own child processes, for the moment before an update restart.
namespace quorrel {
// Kills (SIGKILL) every process whose parent is this process: at an update
// restart these are proxy cores of a search or retest under way and short
// helpers, none of which may outlive the agent. Each reaper collects its own.
void killChildProcesses();
}  // namespace quorrel
