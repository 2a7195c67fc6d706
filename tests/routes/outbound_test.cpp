/*
 * Checks the proxy core's outbound block built for a route, once for each method, both through a
 * relay and direct. routeFor() makes a route from an exit the way the rows need it, and the wanted
 * JSON is a template whose address and port are filled in per row. A relayed route must dial the
 * relay's address, a direct one the exit's own server, while the credentials and TLS values come
 * from the exit in both cases.
 */
#include <gtest/gtest.h>

#include "routes/outbound.h"
#include "routes/route_names.h"

namespace quorrel {
namespace {

// A merged exit as the join produces it.
const json fullExit = json::parse(R"({
  "name": "Berlin", "server": "203.0.113.7", "sni": "berlin.example",
  "pin_sha256": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
  "ws_path": "/tunnel", "relay_index": 0, "country": "Germany",
  "uuid": "u-1", "trojan_password": "t-1", "ss_password": "s-1"})");

// The port comes from the same rule the routes use, so these tests also depend on routePort(). An
// unknown method has position -1, which on a direct route gives port 0, as the "wireguard" row
// expects.
Route routeFor(const json& exit, const std::string& method, bool relayed) {
  Route r;
  r.Via = relayed ? "Relay A" : "direct";
  r.ViaHost = relayed ? "198.51.100.2" : "";
  r.Exit = str(exit, "name");
  r.Method = method;
  r.ExitCfg = exit;
  r.Port = routePort(relayed, exit, methodPosition(method));
  return r;
}

// The expected outbound with ADDR and PORT filled in per row.
std::string fill(std::string text, const std::string& address, int port) {
  // The address gains JSON quotes here and the port stays a bare number. Both placeholders must be
  // present, since replace() throws when find() returns npos.
  text.replace(text.find("ADDR"), 4, "\"" + address + "\"");
  text.replace(text.find("PORT"), 4, std::to_string(port));
  return text;
}

const char* vmessWant = R"({"tag": "proxy", "protocol": "vmess",
  "settings": {"vnext": [{"address": ADDR, "port": PORT,
                          "users": [{"id": "u-1", "security": "auto"}]}]},
  "streamSettings": {"network": "tcp"}})";
const char* trojanWant = R"({"tag": "proxy", "protocol": "trojan",
  "settings": {"servers": [{"address": ADDR, "port": PORT, "password": "t-1"}]},
  "streamSettings": {"network": "tcp", "security": "tls",
    "tlsSettings": {"serverName": "berlin.example", "fingerprint": "chrome",
      "pinnedPeerCertSha256": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}}})";
// Shadowsocks is the one form with no streamSettings at all, so adding an empty object would fail
// the comparison.
const char* ssWant = R"({"tag": "proxy", "protocol": "shadowsocks",
  "settings": {"servers": [{"address": ADDR, "port": PORT,
                            "method": "2022-blake3-aes-128-gcm", "password": "s-1"}]}})";
const char* vlessWant = R"({"tag": "proxy", "protocol": "vless",
  "settings": {"vnext": [{"address": ADDR, "port": PORT,
                          "users": [{"id": "u-1", "encryption": "none"}]}]},
  "streamSettings": {"network": "ws", "wsSettings": {"path": "/tunnel"}, "security": "tls",
    "tlsSettings": {"serverName": "berlin.example", "fingerprint": "chrome",
      "pinnedPeerCertSha256": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}}})";

// With relay_index 0 the relayed ports are 47100 plus the method's position, so trojan at position
// 2 gives 47102. Direct ports are fixed per method.
TEST(Outbound, OneFormPerMethodRelayedAndDirect) {
  struct Case {
    const char* method;
    bool relayed;
    const char* want;
    const char* address;
    int port;
  } cases[] = {
      {"vmess", true, vmessWant, "198.51.100.2", 47101},
      {"vmess", false, vmessWant, "203.0.113.7", 10086},
      {"trojan", true, trojanWant, "198.51.100.2", 47102},
      {"trojan", false, trojanWant, "203.0.113.7", 2087},
      {"ss", true, ssWant, "198.51.100.2", 47100},
      {"ss", false, ssWant, "203.0.113.7", 8388},
      {"vless", true, vlessWant, "198.51.100.2", 47103},
      {"vless", false, vlessWant, "203.0.113.7", 2096},
      // Any other key falls to the VLESS form; its port is whatever the
      // route carries.
      {"wireguard", false, vlessWant, "203.0.113.7", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.relayed ? " relayed" : " direct"));
    Route r = routeFor(fullExit, c.method, c.relayed);
    json got = outbound(r, "proxy");
    EXPECT_EQ(got, json::parse(fill(c.want, c.address, c.port))) << got.dump();
    // The JSON library treats 47101 and 47101.0 as equal, so the number's type needs its own
    // check. "settings" has a single key, "vnext" or "servers", so begin() reaches the server list
    // in either form.
    EXPECT_TRUE(got["settings"].begin()->at(0)["port"].is_number_integer());
  }
}

// Values the exit lacks must appear as null, and building the block must not throw. The relayed
// port is 47100 + 10 * 1 + 0 = 47110, from relay_index 1 and the position of "ss".
TEST(Outbound, MissingKeysBecomeNull) {
  const json bare = {{"name", "Bare"}, {"server", "203.0.113.8"}, {"relay_index", 1}};
  json ss = outbound(routeFor(bare, "ss", true), "p3");
  EXPECT_EQ(ss, json::parse(R"({"tag": "p3", "protocol": "shadowsocks",
    "settings": {"servers": [{"address": "198.51.100.2", "port": 47110,
                              "method": "2022-blake3-aes-128-gcm", "password": null}]}})"));

  // The same exit reached directly gets 2096, as relay_index plays no part without a relay.
  json vless = outbound(routeFor(bare, "vless", false), "t");
  EXPECT_EQ(vless, json::parse(R"({"tag": "t", "protocol": "vless",
    "settings": {"vnext": [{"address": "203.0.113.8", "port": 2096,
                            "users": [{"id": null, "encryption": "none"}]}]},
    "streamSettings": {"network": "ws", "wsSettings": {"path": null}, "security": "tls",
      "tlsSettings": {"serverName": null, "fingerprint": "chrome", "pinnedPeerCertSha256": null}}})"));

  json trojan = outbound(routeFor(bare, "trojan", false), "t");
  EXPECT_TRUE(trojan["settings"]["servers"][0]["password"].is_null());
}

}  // namespace
}  // namespace quorrel
