#pragma once
// The system proxy of every enabled network service, switched through the
// network settings tool (platform::tools().networksetup), with one
// administrator-rights retry through the script runner (tools().osascript).
// Runs in the caller's task and never takes `mu`: it may wait a long time
// for the password dialog.
#include <string>
#include <vector>

namespace quorrel {

using ToolCommand = std::vector<std::string>;  // arguments after the tool

// Names of the enabled network services; empty when the tool fails.
std::vector<std::string> networkServices();
// Points the web, secure web and SOCKS proxies of every enabled service at
// the live listeners (on) or switches them off. Logs once on final failure.
void setSystemProxy(bool on);

// The commands for the given services, service by service in table order;
// `httpPort` and `socksPort` are the ports written for "on".
std::vector<ToolCommand> proxyCommands(const std::vector<std::string>& services, bool on,
                                       int httpPort, int socksPort);
// The script that runs all `commands` with administrator rights through
// `toolPath`, escaped for an AppleScript string.
std::string privilegedScript(const std::string& toolPath,
                             const std::vector<ToolCommand>& commands);
// The services of the tool's listing output (first line skipped, disabled
// services marked with "*" left out).
std::vector<std::string> parseServiceListing(const std::string& output);

}  // namespace quorrel
