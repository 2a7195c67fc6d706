#include "routes/route_names.h"

#include <cmath>

namespace quorrel {

const std::map<std::string, std::string> methodNames{
    {"ss", "Shadowsocks"},
    {"vmess", "VMess"},
    {"trojan", "Trojan"},
    {"vless", "VLESS-WS"},
};

std::string methodName(const std::string& key) {
  auto it = methodNames.find(key);
  return it == methodNames.end() ? std::string() : it->second;
}

int methodPosition(const std::string& key) {
  for (size_t i = 0; i < methodKeys.size(); ++i)
    if (key == methodKeys[i]) return static_cast<int>(i);
  return -1;
}

int routePort(bool throughRelay, const json& exitCfg, int methodPos) {
  if (!throughRelay) {
    if (methodPos < 0 || methodPos >= static_cast<int>(methodPorts.size())) return 0;
    return methodPorts[static_cast<size_t>(methodPos)];
  }
  // The index comes from the list: a value far outside any sensible range
  // must not turn into undefined behaviour when it becomes an integer. Such a
  // port is unusable either way; the route simply fails to connect.
  double index = std::trunc(num(exitCfg, "relay_index"));
  if (index > 1e8) index = 1e8;
  if (index < -1e8) index = -1e8;
  return 47100 + 10 * static_cast<int>(index) + methodPos;
}

std::string Title(const Route& route) {
  std::string first = route.Via == "direct" ? std::string("direct") : "via " + route.Via;
  return first + " → " + route.Exit + " · " + methodName(route.Method);
}

std::string firstHop(const Route& route) {
  if (!route.ViaHost.empty()) return route.ViaHost;
  return str(route.ExitCfg, "server");
}

std::string routeID(const Route& route) {
  return route.Via + "|" + route.Exit + "|" + route.Method;
}

std::string routeStatus(const Route& route) {
  if (route.Result == "working") return "ok";
  if (route.Result == "failed" || route.Result == "unavailable") return "na";
  if (route.Reported && route.ReportWorks) return "ok";
  return "nt";
}

}  // namespace quorrel
