#include "connection/system_proxy.h"

#include "core/log.h"
#include "core/state.h"
#include "core/text.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace quorrel {

namespace {

constexpr const char* promptText = "Quorrel needs to change your network proxy settings.";

// One shell word: the argument in single quotes, an inner quote closing the
// quoted part, adding an escaped quote and reopening it.
std::string shellWord(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string appleScriptEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  return out;
}

std::string failureText(const CommandResult& result, const std::string& path) {
  if (result.status < 0) return "could not start " + path;
  return "exit status " + std::to_string(result.status);
}

}  // namespace

std::vector<std::string> parseServiceListing(const std::string& output) {
  std::vector<std::string> services;
  size_t start = 0;
  bool first = true;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    start = end + 1;
    if (first) {  // the tool's explanatory heading
      first = false;
      continue;
    }
    line = trimmed(line);
    if (line.empty() || line[0] == '*') continue;
    services.push_back(line);
  }
  return services;
}

std::vector<std::string> networkServices() {
  auto result = runCommand(platform::tools().networksetup, {"-listallnetworkservices"});
  if (result.status != 0) return {};
  return parseServiceListing(result.output);
}

std::vector<ToolCommand> proxyCommands(const std::vector<std::string>& services, bool on,
                                       int httpPort, int socksPort) {
  std::vector<ToolCommand> commands;
  for (const auto& service : services) {
    if (on) {
      std::string web = std::to_string(httpPort), socks = std::to_string(socksPort);
      commands.push_back({"-setwebproxy", service, "127.0.0.1", web});
      commands.push_back({"-setsecurewebproxy", service, "127.0.0.1", web});
      commands.push_back({"-setsocksfirewallproxy", service, "127.0.0.1", socks});
      commands.push_back({"-setproxybypassdomains", service, "localhost", "127.0.0.1",
                          "*.local", "169.254/16", "10.0.0.0/8", "192.168.0.0/16"});
    } else {
      commands.push_back({"-setwebproxystate", service, "off"});
      commands.push_back({"-setsecurewebproxystate", service, "off"});
      commands.push_back({"-setsocksfirewallproxystate", service, "off"});
    }
  }
  return commands;
}

std::string privilegedScript(const std::string& toolPath,
                             const std::vector<ToolCommand>& commands) {
  std::string shell;
  for (size_t i = 0; i < commands.size(); ++i) {
    if (i > 0) shell += "; ";
    shell += toolPath;
    for (const auto& arg : commands[i]) shell += " " + shellWord(arg);
  }
  return "do shell script \"" + appleScriptEscape(shell) +
         "\" with administrator privileges with prompt \"" + promptText + "\"";
}

void setSystemProxy(bool on) {
  const auto tools = platform::tools();
  auto commands = proxyCommands(networkServices(), on, httpPort.load(), socksPort.load());

  bool directOK = true;
  for (const auto& command : commands) {
    if (runCommand(tools.networksetup, command).status != 0) {
      directOK = false;
      break;
    }
  }
  if (directOK) return;

  // One password prompt for everything, the commands that already worked
  // included, so the services end up in one consistent setting.
  auto result = runCommand(tools.osascript, {"-e", privilegedScript(tools.networksetup, commands)});
  if (result.status == 0) return;
  logf("Could not change the system proxy (%s). Set apps to SOCKS 127.0.0.1:%d manually.",
       failureText(result, tools.osascript).c_str(), socksPort.load());
}

}  // namespace quorrel
