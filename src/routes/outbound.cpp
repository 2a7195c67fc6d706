#include "routes/outbound.h"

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

}  // namespace quorrel
