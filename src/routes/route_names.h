#pragma once
// Route names: method names and ports, route identifiers, titles and statuses.
#include <array>
#include <map>
#include <string>

#include "core/route.h"

namespace quorrel {

// The order is the order in which candidates are generated, and a key's
// position enters the relay port rule.
inline constexpr std::array<const char*, 4> methodKeys{"ss", "vmess", "trojan", "vless"};
// Direct port on an exit server, by position in `methodKeys`.
inline constexpr std::array<int, 4> methodPorts{8388, 10086, 2087, 2096};
// Display name by method key; exactly the four keys above.
extern const std::map<std::string, std::string> methodNames;

// Display name of a method key; "" for any other key.
std::string methodName(const std::string& key);
// Position of a method key in `methodKeys`, or -1.
int methodPosition(const std::string& key);
// Port of the first hop: 47100 + 10 * relay_index + position through a
// relay, else the method's direct port (0 for a position outside the table).
int routePort(bool throughRelay, const json& exitCfg, int methodPos);

// Identity helpers: they read only fields that never change, so no lock.
std::string Title(const Route& route);
std::string firstHop(const Route& route);
std::string routeID(const Route& route);
// "ok", "na" or "nt". Reads Result and the report flags: hold `mu` for a
// published route.
std::string routeStatus(const Route& route);

}  // namespace quorrel
