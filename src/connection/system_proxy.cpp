#include "connection/system_proxy.h"

#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>

#include "core/files.h"
#include "core/json.h"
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

// Proxy changes run one after the other, so the journal is read and written
// by one call at a time. Never `mu`: a call may wait for the password dialog.
std::mutex proxyChanges;

json settingJSON(const ProxySetting& p) {
  return json{{"on", p.on}, {"server", p.server}, {"port", p.port}};
}

// A stored setting; nullopt when its port is no port (0 is the tool's "none").
std::optional<ProxySetting> settingFrom(const json& doc) {
  const std::optional<int64_t> port =
      member(doc, "port").is_null() ? 0 : wholeNumber(doc, "port", 0, 65535);
  if (!port) return std::nullopt;
  return ProxySetting{truthy(doc, "on"), str(doc, "server"), static_cast<int>(*port)};
}

using Journal = std::map<std::string, ServiceProxies>;

Journal loadJournal() {
  Journal journal;
  auto text = readFile(proxyJournalFile());
  if (!text) return journal;
  auto doc = parseObject(*text);
  if (!doc) return journal;
  for (const json& entry : asList(*doc, "services")) {
    ServiceProxies saved;
    saved.name = str(entry, "name");
    if (saved.name.empty()) continue;
    auto web = settingFrom(member(entry, "web"));
    auto secureWeb = settingFrom(member(entry, "secure_web"));
    auto socks = settingFrom(member(entry, "socks"));
    // A damaged entry is no record of the user's settings: that service is
    // switched off at the end, as one without a journal is.
    if (!web || !secureWeb || !socks) continue;
    saved.web = *web;
    saved.secureWeb = *secureWeb;
    saved.socks = *socks;
    const json& bypass = member(entry, "bypass");
    if (bypass.is_array())
      for (const json& domain : bypass)
        if (domain.is_string()) saved.bypass.push_back(domain.get<std::string>());
    journal[saved.name] = std::move(saved);
  }
  return journal;
}

bool saveJournal(const Journal& journal) {
  json services = json::array();
  for (const auto& [name, saved] : journal)
    services.push_back(json{{"name", name},
                            {"web", settingJSON(saved.web)},
                            {"secure_web", settingJSON(saved.secureWeb)},
                            {"socks", settingJSON(saved.socks)},
                            {"bypass", saved.bypass}});
  return writeFileAtomic(proxyJournalFile(), writeIndented(json{{"services", services}}), 0600);
}

// A proxy that already points at one of our listeners is a leftover of an
// earlier run, not the user's own setting.
ProxySetting withoutOurListener(ProxySetting p) {
  if (p.server == "127.0.0.1" && (p.port == httpPort.load() || p.port == socksPort.load() ||
                                  p.port == 10808 || p.port == 10809))
    return ProxySetting{};
  return p;
}

// The service's settings before any change, or nullopt when the tool can't
// tell (then the service is switched off at the end, as without a journal).
std::optional<ServiceProxies> readServiceProxies(const std::string& service) {
  const std::string& tool = platform::tools().networksetup;
  ServiceProxies saved;
  saved.name = service;
  struct Query {
    const char* command;
    ProxySetting* into;
  } queries[] = {{"-getwebproxy", &saved.web},
                 {"-getsecurewebproxy", &saved.secureWeb},
                 {"-getsocksfirewallproxy", &saved.socks}};
  for (const auto& q : queries) {
    auto result = runCommand(tool, {q.command, service});
    if (result.status != 0) return std::nullopt;
    *q.into = withoutOurListener(parseProxySetting(result.output));
  }
  auto bypass = runCommand(tool, {"-getproxybypassdomains", service});
  if (bypass.status != 0) return std::nullopt;
  saved.bypass = parseBypassDomains(bypass.output);
  return saved;
}

// Runs the commands directly, then once with administrator rights after the
// first failure; true when every command took effect.
bool runProxyCommands(const std::vector<ToolCommand>& commands) {
  const auto tools = platform::tools();
  bool directOK = true;
  for (const auto& command : commands) {
    if (runCommand(tools.networksetup, command).status != 0) {
      directOK = false;
      break;
    }
  }
  if (directOK) return true;

  // One password prompt for everything, the commands that already worked
  // included, so the services end up in one consistent setting.
  auto result = runCommand(tools.osascript, {"-e", privilegedScript(tools.networksetup, commands)});
  if (result.status == 0) return true;
  logf("Could not change the system proxy (%s). Set apps to SOCKS 127.0.0.1:%d manually.",
       failureText(result, tools.osascript).c_str(), socksPort.load());
  return false;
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

std::string proxyJournalFile() { return dataPath("proxy-journal.json"); }

ProxySetting parseProxySetting(const std::string& output) {
  ProxySetting p;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    start = end + 1;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = trimmed(line.substr(0, colon)), value = trimmed(line.substr(colon + 1));
    if (key == "Enabled") p.on = value == "Yes";
    else if (key == "Server") p.server = value;
    else if (key == "Port") p.port = std::atoi(value.c_str());
  }
  return p;
}

std::vector<std::string> parseBypassDomains(const std::string& output) {
  std::vector<std::string> domains;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = trimmed(output.substr(start, end - start));
    start = end + 1;
    // The tool says so in a sentence when the list is empty.
    if (line.empty() || line.find(' ') != std::string::npos) continue;
    domains.push_back(line);
  }
  return domains;
}

std::vector<ToolCommand> restoreCommands(const ServiceProxies& saved) {
  std::vector<ToolCommand> commands;
  struct Kind {
    const char* set;
    const char* state;
    const ProxySetting& setting;
  } kinds[] = {{"-setwebproxy", "-setwebproxystate", saved.web},
               {"-setsecurewebproxy", "-setsecurewebproxystate", saved.secureWeb},
               {"-setsocksfirewallproxy", "-setsocksfirewallproxystate", saved.socks}};
  for (const auto& k : kinds) {
    // Setting the server switches the proxy on; one that was off goes off
    // again with its server kept.
    if (!k.setting.server.empty())
      commands.push_back({k.set, saved.name, k.setting.server, std::to_string(k.setting.port)});
    if (k.setting.server.empty() || !k.setting.on) commands.push_back({k.state, saved.name, "off"});
  }
  ToolCommand bypass = {"-setproxybypassdomains", saved.name};
  if (saved.bypass.empty()) bypass.push_back("Empty");
  for (const auto& domain : saved.bypass) bypass.push_back(domain);
  commands.push_back(std::move(bypass));
  return commands;
}

namespace {

// setSystemProxy with the proxy changes' lock held; for off, true when
// every service is back as recorded (or off).
bool switchProxy(bool on) {
  const auto services = networkServices();
  Journal journal = loadJournal();
  std::vector<ToolCommand> commands;
  if (on) {
    bool recorded = false;
    for (const auto& service : services) {
      if (journal.count(service)) continue;
      if (auto saved = readServiceProxies(service)) {
        journal[service] = std::move(*saved);
        recorded = true;
      }
    }
    // Written before anything changes, so a crash while connected can still
    // give the user their own settings back.
    if (recorded && !saveJournal(journal))
      logf("Could not record your own proxy settings; disconnecting will switch the proxy off.");
    commands = proxyCommands(services, true, httpPort.load(), socksPort.load());
    return runProxyCommands(commands);
  }
  for (const auto& service : services) {
    auto saved = journal.find(service);
    auto part = saved != journal.end() ? restoreCommands(saved->second)
                                       : proxyCommands({service}, false, 0, 0);
    commands.insert(commands.end(), part.begin(), part.end());
  }
  // The journal goes only once its settings are back; after a failure the
  // next switch-off (or the next start) tries again. A damaged one goes too:
  // kept, it would switch the proxy off at every start.
  if (!runProxyCommands(commands)) return false;
  ::unlink(proxyJournalFile().c_str());
  return true;
}

}  // namespace

void setSystemProxy(bool on) {
  std::lock_guard serial(proxyChanges);
  (void)switchProxy(on);
}

std::string setAsideJournalFile() { return dataPath("proxy-journal.failed.json"); }

void restoreSystemProxyAfterCrash() {
  std::lock_guard serial(proxyChanges);
  if (!readFile(proxyJournalFile())) return;
  std::vector<std::string> names;
  for (const auto& [name, saved] : loadJournal()) names.push_back(name);
  if (switchProxy(false)) return;
  // Tried once: kept, the journal would ask for the administrator password
  // at every start, for ever. Set aside, it still holds what the user had.
  if (::rename(proxyJournalFile().c_str(), setAsideJournalFile().c_str()) != 0)
    ::unlink(proxyJournalFile().c_str());
  std::string services;
  for (const std::string& name : names) services += (services.empty() ? "" : ", ") + name;
  logf("Could not put your own proxy settings back. Check Proxies in the network settings of %s "
       "(what you had is kept in %s).",
       services.empty() ? "your network services" : services.c_str(), setAsideJournalFile().c_str());
}

}  // namespace quorrel
