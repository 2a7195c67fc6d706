#pragma once
// The vocabulary around routes: methods, identifiers, titles and statuses.
#include <array>
#include <string>

#include "routes/route.h"

namespace quorrel {

inline constexpr std::array<const char*, 4> methodKeys{"ss", "vmess", "trojan", "vless"};
inline constexpr std::array<int, 4> methodPorts{8388, 10086, 2087, 2096};
// Display name of a method key; "" for any other key.
std::string methodName(const std::string& key);
// Position of a method key in `methodKeys`, or -1.
int methodPosition(const std::string& key);
// Port of the first hop: 47100 + 10 * relay_index + position through a
// relay, else the method's direct port.
int routePort(bool throughRelay, const json& exitCfg, int methodPos);

std::string Title(const Route& route);
std::string firstHop(const Route& route);
std::string routeID(const Route& route);
// "ok", "na" or "nt". Reads Result and the report flags: hold `mu` for a
// published route.
std::string routeStatus(const Route& route);

}  // namespace quorrel
