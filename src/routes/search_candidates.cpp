/*
 * Builds the routes a search considers and the proxy-core configuration that tests the chosen
 * ones. buildRoutes pairs exits with relays and methods, fills in ports and relay reports, and
 * leaves scoring to its caller. probeConfig then gives each candidate its own local inbound, tied
 * by a rule to its own outbound.
 */
#include "routes/search_candidates.h"

#include "directory/list_refresh.h"
#include "routes/outbound.h"
#include "routes/route_names.h"

namespace quorrel {

namespace {

RouteRef newRoute(const std::string& via, const std::string& viaHost, const json& exit,
                  const std::string& method) {
  auto route = std::make_shared<Route>();
  route->Via = via;
  route->ViaHost = viaHost;
  route->Exit = str(exit, "name");
  route->Method = method;
  route->ExitCfg = exit;
  return route;
}

}  // namespace

// Grows with the list: 3 exits give 2 * 3 * 4 + 16 = 40 entries.
size_t reportEntriesFor(size_t exits) { return 2 * exits * methodKeys.size() + 16; }

// Relay routes come first, then direct ones: 2 relays and 3 exits give 24 + 12 = 36 routes. The
// caller holds the lock guarding `reports` throughout.
std::vector<RouteRef> buildRoutes(const json& list, const std::vector<json>& exits,
                                  const ReportTable& reports) {
  std::vector<RouteRef> routes;
  for (const json& entry : allEntries(list)) {
    std::string viaHost = str(entry, "ip");
    auto report = reports.find(viaHost);
    const json& backup = member(entry, "backup");
    for (const json& exit : exits) {
      for (size_t pos = 0; pos < methodKeys.size(); ++pos) {
        RouteRef route = newRoute(str(entry, "name"), viaHost, exit, methodKeys[pos]);
        // With relay_index 2, "vmess" (position 1) gets port 47100 + 20 + 1 = 47121.
        route->Port = routePort(true, exit, static_cast<int>(pos));
        // The type is checked first because get<bool> throws on a value that is not a boolean.
        route->Backup = backup.is_boolean() && backup.get<bool>();
        if (report != reports.end()) applyReport(*route, report->second);
        routes.push_back(std::move(route));
      }
    }
  }
  for (const json& exit : exits) {
    for (size_t pos = 0; pos < methodKeys.size(); ++pos) {
      // The empty host makes firstHop fall back to the exit's own "server".
      RouteRef route = newRoute("direct", "", exit, methodKeys[pos]);
      route->Port = methodPorts[pos];
      routes.push_back(std::move(route));
    }
  }
  return routes;
}

json probeConfig(const std::vector<RouteRef>& candidates, const std::vector<int>& ports) {
  json inbounds = json::array();
  json outbounds = json::array();
  json rules = json::array();
  for (size_t n = 0; n < candidates.size() && n < ports.size(); ++n) {
    std::string tag = "p" + std::to_string(n);
    inbounds.push_back({{"tag", "in" + tag},
                        {"listen", "127.0.0.1"},
                        {"port", ports[n]},
                        {"protocol", "socks"},
                        {"settings", {{"udp", false}}}});
    outbounds.push_back(outbound(*candidates[n], tag));
    // Without this pairing, traffic from every inbound would take the first outbound, and all the
    // checks would measure candidate 0.
    rules.push_back({{"type", "field"},
                     {"inboundTag", json::array({"in" + tag})},
                     {"outboundTag", tag}});
  }
  return refuseControlServer({{"log", {{"loglevel", "none"}}},
                              {"inbounds", inbounds},
                              {"outbounds", outbounds},
                              {"routing", {{"rules", rules}}}});
}

}  // namespace quorrel
