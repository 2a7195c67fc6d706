/*
 * Checks the small rules that hang on a route: its starting values, title, identifier, first
 * address to dial, status and port. The tests fill in only the fields a rule reads and leave the
 * rest at their defaults. The method's position in the key list ties the names to the ports, so
 * reordering that list would move every relayed port.
 */
#include <gtest/gtest.h>

#include "routes/route_names.h"

namespace quorrel {
namespace {

Route makeRoute(std::string via, std::string viaHost, std::string exit, std::string method) {
  Route r;
  r.Via = std::move(via);
  r.ViaHost = std::move(viaHost);
  r.Exit = std::move(exit);
  r.Method = std::move(method);
  return r;
}

// -1 marks a figure that was not measured, which leaves 0 free as a real reading. ConfirmedMs and
// Score start at 0 instead.
TEST(RouteModel, NewRouteStartsUnmeasured) {
  Route r;
  EXPECT_EQ(r.ServerLatency, -1);
  EXPECT_EQ(r.ServerMbps, -1);
  EXPECT_EQ(r.Ping, -1);
  EXPECT_EQ(r.Loss, -1);
  EXPECT_EQ(r.ConfirmedMs, 0);
  EXPECT_EQ(r.Score, 0);
  EXPECT_FALSE(r.Reported);
  EXPECT_FALSE(r.ReportWorks);
  EXPECT_EQ(r.Result, "");
  EXPECT_EQ(routeStatus(r), "nt");
}

// The first hop's name is used as it stands, so an empty one leaves two spaces after "via", and an
// unknown method leaves the title ending in a space.
TEST(RouteModel, TitleNamesFirstHopExitAndMethod) {
  struct Case {
    const char* via;
    const char* method;
    const char* want;
  } cases[] = {
      {"direct", "trojan", "direct → Berlin · Trojan"},
      {"Relay A", "trojan", "via Relay A → Berlin · Trojan"},
      {"Relay A", "ss", "via Relay A → Berlin · Shadowsocks"},
      {"Relay A", "vmess", "via Relay A → Berlin · VMess"},
      {"Relay A", "vless", "via Relay A → Berlin · VLESS-WS"},
      // Only the exact word means direct.
      {"", "vless", "via  → Berlin · VLESS-WS"},
      {"Direct", "ss", "via Direct → Berlin · Shadowsocks"},
      // An unknown method has no display name.
      {"direct", "wireguard", "direct → Berlin · "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Title(makeRoute(c.via, "", "Berlin", c.method)), c.want);
  }
}

// The identifier uses the relay's name and the raw method key. The relay's address is not part of
// it, so a relay that changes address keeps its identifiers.
TEST(RouteModel, IdentifierJoinsViaExitAndMethod) {
  EXPECT_EQ(routeID(makeRoute("Relay A", "198.51.100.1", "Berlin", "vmess")),
            "Relay A|Berlin|vmess");
  EXPECT_EQ(routeID(makeRoute("direct", "", "Zurich", "ss")), "direct|Zurich|ss");
}

// The choice rests on ViaHost alone: each row has the same Via, "x", and an empty ViaHost is what
// selects the exit's server.
TEST(RouteModel, FirstHopIsTheRelayElseTheExitServer) {
  struct Case {
    const char* name;
    const char* viaHost;
    json exitCfg;
    const char* want;
  } cases[] = {
      {"relay address wins", "198.51.100.1", {{"server", "203.0.113.9"}}, "198.51.100.1"},
      {"direct uses the exit's server", "", {{"server", "203.0.113.9"}}, "203.0.113.9"},
      {"server that is not text", "", {{"server", 42}}, ""},
      {"no server", "", json::object(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Route r = makeRoute("x", c.viaHost, "Berlin", "ss");
    r.ExitCfg = c.exitCfg;
    EXPECT_EQ(firstHop(r), c.want);
  }
}

// An own result of "working", "failed" or "unavailable" settles the status. A report counts only
// while the route is untested, and it can only raise the status to "ok": a report of not working
// leaves "nt", not "na". ReportWorks without Reported is ignored.
TEST(RouteModel, StatusPrefersOwnResultOverTheReport) {
  struct Case {
    const char* result;
    bool reported;
    bool works;
    const char* want;
  } cases[] = {
      {"working", false, false, "ok"},
      {"working", true, false, "ok"},
      {"failed", true, true, "na"},
      {"unavailable", true, true, "na"},
      {"untested", true, true, "ok"},
      {"untested", true, false, "nt"},
      {"untested", false, true, "nt"},
      {"", true, true, "ok"},
      {"", false, false, "nt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.result) + " " + std::to_string(c.reported) +
                 std::to_string(c.works));
    Route r;
    r.Result = c.result;
    r.Reported = c.reported;
    r.ReportWorks = c.works;
    EXPECT_EQ(routeStatus(r), c.want);
  }
}

// Lookups are case-sensitive. An unknown method gives an empty name and position -1, so callers
// must allow for both.
TEST(RouteModel, MethodNamesHoldExactlyTheFourMethods) {
  EXPECT_EQ(methodNames.size(), 4u);
  EXPECT_EQ(methodName("vless"), "VLESS-WS");
  EXPECT_EQ(methodName("VLESS"), "");
  EXPECT_EQ(methodName(""), "");
  EXPECT_EQ(methodPosition("ss"), 0);
  EXPECT_EQ(methodPosition("vless"), 3);
  EXPECT_EQ(methodPosition("wireguard"), -1);
}

// The port is 47100 + 10 * relay_index + position. An index of 2.9 is cut to 2, so vless at
// position 3 gets 47123, while the text "3" is not converted and counts as 0.
TEST(PortRule, RelayPortsFollowRelayIndexAndMethodPosition) {
  struct Case {
    const char* name;
    json exitCfg;
    int want[4];  // ss, vmess, trojan, vless
  } cases[] = {
      {"index 0", {{"relay_index", 0}}, {47100, 47101, 47102, 47103}},
      {"index 1", {{"relay_index", 1}}, {47110, 47111, 47112, 47113}},
      {"fraction truncated", {{"relay_index", 2.9}}, {47120, 47121, 47122, 47123}},
      {"negative fraction toward zero", {{"relay_index", -0.5}}, {47100, 47101, 47102, 47103}},
      {"text counts as 0", {{"relay_index", "3"}}, {47100, 47101, 47102, 47103}},
      {"null counts as 0", {{"relay_index", nullptr}}, {47100, 47101, 47102, 47103}},
      {"missing counts as 0", json::object(), {47100, 47101, 47102, 47103}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The wanted ports stand in the order of methodKeys, so this also fails if methodPosition()
    // disagrees with that order.
    for (int pos = 0; pos < 4; ++pos)
      EXPECT_EQ(routePort(true, c.exitCfg, methodPosition(methodKeys[pos])), c.want[pos]);
  }
}

TEST(PortRule, DirectRoutesUseTheMethodPortWhateverTheRelayIndex) {
  json exitCfg = {{"relay_index", 5}};
  EXPECT_EQ(routePort(false, exitCfg, methodPosition("ss")), 8388);
  EXPECT_EQ(routePort(false, exitCfg, methodPosition("vmess")), 10086);
  EXPECT_EQ(routePort(false, exitCfg, methodPosition("trojan")), 2087);
  EXPECT_EQ(routePort(false, exitCfg, methodPosition("vless")), 2096);
}

TEST(PortRule, AbsurdRelayIndexGivesAnUnusablePortNotACrash) {
  // A list value far outside int range must not reach an undefined
  // float-to-integer conversion; the resulting port just can't be used.
  EXPECT_GT(routePort(true, {{"relay_index", 1e300}}, 0), 65535);
  // A hugely negative index has to stay below zero and not wrap round into the range of real
  // ports.
  EXPECT_LT(routePort(true, {{"relay_index", -1e300}}, 0), 0);
}

}  // namespace
}  // namespace quorrel
