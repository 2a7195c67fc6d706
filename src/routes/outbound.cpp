#include "routes/outbound.h"

#include "core/state.h"
#include "routes/route_names.h"

namespace quorrel {

json outbound(const Route& route, const std::string& tag) {
  const json& exit = route.ExitCfg;
  const std::string address = firstHop(route);
  const int port = route.Port;
  // The TLS name, pin and path always belong to the exit: a relay passes the
  // tunnel through unchanged, so relayed and direct routes differ only in
  // address and port.
  const json tls = {
      {"serverName", member(exit, "sni")},
      {"pinnedPeerCertSha256", member(exit, "pin_sha256")},
      {"fingerprint", "chrome"},
  };

  if (route.Method == "vmess") {
    json user = {{"id", member(exit, "uuid")}, {"security", "auto"}};
    json server = {{"address", address}, {"port", port}, {"users", json::array({user})}};
    return {
        {"tag", tag},
        {"protocol", "vmess"},
        {"settings", {{"vnext", json::array({server})}}},
        {"streamSettings", {{"network", "tcp"}}},
    };
  }
  if (route.Method == "trojan") {
    json server = {{"address", address}, {"port", port}, {"password", member(exit, "trojan_password")}};
    return {
        {"tag", tag},
        {"protocol", "trojan"},
        {"settings", {{"servers", json::array({server})}}},
        {"streamSettings", {{"network", "tcp"}, {"security", "tls"}, {"tlsSettings", tls}}},
    };
  }
  if (route.Method == "ss") {
    json server = {{"address", address},
                   {"port", port},
                   {"method", "2022-blake3-aes-128-gcm"},
                   {"password", member(exit, "ss_password")}};
    return {
        {"tag", tag},
        {"protocol", "shadowsocks"},
        {"settings", {{"servers", json::array({server})}}},
    };
  }
  json user = {{"id", member(exit, "uuid")}, {"encryption", "none"}};
  json server = {{"address", address}, {"port", port}, {"users", json::array({user})}};
  return {
      {"tag", tag},
      {"protocol", "vless"},
      {"settings", {{"vnext", json::array({server})}}},
      {"streamSettings",
       {{"network", "ws"},
        {"wsSettings", {{"path", member(exit, "ws_path")}}},
        {"security", "tls"},
        {"tlsSettings", tls}}},
  };
}

json refuseControlServer(json config) {
  // By port alone, not by address: a name, or an address the live core's
  // loopback rule does not list (0.0.0.0 reaches this machine too), is
  // carried on to wherever the exit resolves it, and an exit may be on this
  // very machine. Rules apply in order, so this one comes before the rule
  // that sends loopback destinations out directly.
  json refusal = {{"type", "field"}, {"port", controlPort}, {"outboundTag", "refused"}};
  json& rules = config["routing"]["rules"];
  if (!rules.is_array()) rules = json::array();
  rules.insert(rules.begin(), std::move(refusal));
  json& outbounds = config["outbounds"];
  if (!outbounds.is_array()) outbounds = json::array();
  outbounds.push_back({{"tag", "refused"}, {"protocol", "blackhole"}});
  return config;
}

}  // namespace quorrel
