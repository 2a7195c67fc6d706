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
// the live listeners (on) or puts them back (off). Before a service is first
// switched on, its own settings are recorded in the proxy journal in the
// data folder; switching off restores journaled services to exactly those
// settings and deletes the journal, and switches the three proxies of other
// services off. Logs once on final failure. Calls run one after the other.
void setSystemProxy(bool on);
// At start: when a journal exists (the agent ended while connected), puts
// the recorded settings back; with none, runs no command at all. Tried once:
// when that fails, the journal is set aside (setAsideJournalFile) with one
// log line naming the services to check, so no later start asks again.
void restoreSystemProxyAfterCrash();
// Where a journal whose restore failed at start is kept for the user.
std::string setAsideJournalFile();

// One proxy of a service as the settings tool reports it.
struct ProxySetting {
  bool on = false;
  std::string server;
  int port = 0;
};
// A service's own proxy settings, as recorded before the agent changes them.
struct ServiceProxies {
  std::string name;
  ProxySetting web, secureWeb, socks;
  std::vector<std::string> bypass;
};
// The tool's answer to "-getwebproxy" and its siblings.
ProxySetting parseProxySetting(const std::string& output);
// The tool's answer to "-getproxybypassdomains".
std::vector<std::string> parseBypassDomains(const std::string& output);
// The commands that put one service back to `saved`.
std::vector<ToolCommand> restoreCommands(const ServiceProxies& saved);
// The journal file's path.
std::string proxyJournalFile();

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
