// The legacy state document: presence rules, the account line, the route
// detail line, "active" by record identity, and whole documents byte for byte.
#include <gtest/gtest.h>

#include "core/files.h"
#include "core/state.h"
#include "support/temp_dir.h"
#include "v2/legacy.h"
#include "v2_fakes.h"

namespace quorrel {
namespace {

using test::makeRoute;

using test::storeList;

// Two of the three exits share a country, so a document built from this list must name USA once:
// three exits give ["Germany","USA"].
const json twoCountries = json::array({json{{"name", "Frankfurt"}, {"country", "Germany"}},
                                       json{{"name", "New York"}, {"country", "USA"}},
                                       json{{"name", "Dallas"}, {"country", "USA"}}});

// Fills in the figures of the record it is given and returns that same record, so it can wrap
// makeRoute in one expression. All five figures are doubles, so the compiler will not notice two
// swapped arguments. The cases use -1 for a figure that was not measured.
RouteRef measured(RouteRef route, double ping, double loss, double confirmed, double latency,
                  double mbps) {
  route->Ping = ping;
  route->Loss = loss;
  route->ConfirmedMs = confirmed;
  route->ServerLatency = latency;
  route->ServerMbps = mbps;
  return route;
}

class LegacyStateTest : public ::testing::Test {
 protected:
  test::TempHome home;
};

TEST_F(LegacyStateTest, SignedOutDocumentByteForByte) {
  storeList(twoCountries);
  // The whole text is compared, so key order, spacing and the closing newline are part of what is
  // checked. Signed out, "log" and "routes" are null while "country" is an empty string, and
  // "user", "info" and "active" are absent.
  EXPECT_EQ(writeDocument(stateJSON()),
            "{\"countries\":[\"Germany\",\"USA\"],\"country\":\"\",\"log\":null,"
            "\"loggedIn\":false,\"routes\":null,\"state\":\"idle\"}\n");
}

TEST_F(LegacyStateTest, SignedInDocumentByteForByte) {
  storeList(twoCountries);
  // The stored country has a space before it and a newline after it; the document must show plain
  // "USA".
  ASSERT_TRUE(writeFileAtomic(dataPath("country.txt"), " USA\n"));
  auto relay = measured(makeRoute("Relay North", "Frankfurt", "trojan", "untested", true, true),
                        42, 0, 0, 12, 3.5);
  // With a confirmed time of 250 the detail reads "latency 250 ms", and the estimate of 12 does
  // not appear beside it.
  auto live = measured(makeRoute("direct", "New York", "vless", "working"), -1, -1, 250, 12, -1);
  // Same names as the live route, another record.
  auto twin = measured(makeRoute("direct", "New York", "vless", "failed", true, false), -1, -1, 0,
                       12, 0);
  {
    std::lock_guard lock(mu);
    accountDoc = json{{"token", "t"},
                      {"account", {{"username", "demo"}, {"used_bytes", 1200000000}}}};
    logLines = {"12:00:02  second <b> & c", "12:00:01  first"};
    connState = "connected";
    routeList = {relay, live, twin};
    // This shares the record with the second list entry. The third entry has the same title, so a
    // comparison by name would mark both as active; only index 1 may be.
    activeRoute = live;
  }
  EXPECT_EQ(
      writeDocument(stateJSON()),
      "{\"active\":\"direct \u2192 New York \u00b7 VLESS-WS\","
      "\"countries\":[\"Germany\",\"USA\"],\"country\":\"USA\","
      "\"info\":\"No expiry  \u00b7  1.2 GB used of unlimited\","
      "\"log\":[\"12:00:02  second \\u003cb\\u003e \\u0026 c\",\"12:00:01  first\"],"
      "\"loggedIn\":true,\"routes\":["
      "{\"active\":false,\"detail\":\"42 ms \u00b7 loss 0% \u00b7 ~12 ms \u00b7 ~3.5 Mbit/s\","
      "\"i\":0,\"reported\":true,\"result\":\"untested\","
      "\"title\":\"via Relay North \u2192 Frankfurt \u00b7 Trojan\"},"
      "{\"active\":true,\"detail\":\"latency 250 ms\",\"i\":1,"
      "\"reported\":false,\"result\":\"working\","
      "\"title\":\"direct \u2192 New York \u00b7 VLESS-WS\"},"
      "{\"active\":false,\"detail\":\"~12 ms\",\"i\":2,"
      "\"reported\":false,\"result\":\"failed\","
      "\"title\":\"direct \u2192 New York \u00b7 VLESS-WS\"}],"
      "\"state\":\"connected\",\"user\":\"demo\"}\n");
}

TEST_F(LegacyStateTest, MembersFollowTheirPresenceRules) {
  storeList(json::array());
  // Built from the same arguments as the list entry below, yet a separate record, so the two match
  // by name but not by identity.
  auto gone = makeRoute("direct", "Zurich", "ss");
  {
    std::lock_guard lock(mu);
    connState = "searching";
    // A live route that a later search dropped from the list.
    activeRoute = gone;
    routeList = {makeRoute("direct", "Zurich", "ss")};
  }
  json doc = stateJSON();
  EXPECT_EQ(doc["state"], "searching");
  EXPECT_TRUE(doc["countries"].is_null()) << "no exits, no countries";
  EXPECT_TRUE(doc["log"].is_null());
  EXPECT_EQ(doc["country"], "");
  EXPECT_FALSE(doc.contains("user"));
  EXPECT_FALSE(doc.contains("info"));
  // The live route still gets its "active" line although the list no longer holds its record.
  EXPECT_EQ(doc["active"], "direct \u2192 Zurich \u00b7 Shadowsocks");
  ASSERT_EQ(doc["routes"].size(), 1u);
  // The listed route has the same names but is another record, so it must not be marked as the
  // live one.
  EXPECT_EQ(doc["routes"][0]["active"], false);

  {
    std::lock_guard lock(mu);
    activeRoute.reset();
    routeList.clear();
  }
  doc = stateJSON();
  // Without a live route the "active" key disappears altogether, whereas an emptied route list
  // keeps its key with the value null.
  EXPECT_FALSE(doc.contains("active"));
  EXPECT_TRUE(doc["routes"].is_null());
}

// The old page is told the same trouble as the main page, each key only
// while it holds, and "state" keeps the words its callers know.
TEST_F(LegacyStateTest, TroubleKeysShowOnlyWhileTheyHold) {
  struct Case {
    const char* state;
    bool reconnect, noNetwork, blocked;
    std::vector<const char*> shown;
  };
  // "reconnecting" and "offline" are expected with the state "connected" but not with "idle", as
  // the last case shows with both flags set. "blocked" is checked while idle.
  const Case cases[] = {
      {"connected", false, false, false, {}},
      {"connected", true, false, false, {"reconnecting"}},
      {"connected", false, true, false, {"offline"}},
      {"idle", false, false, true, {"blocked"}},
      {"idle", true, true, false, {}},
  };
  for (const Case& c : cases) {
    // Each case passes all four values, so none of these is carried over from the case before.
    test::setTrouble(c.state, c.reconnect, c.noNetwork, c.blocked);
    json doc = stateJSON();
    SCOPED_TRACE(writeCompact(doc));
    EXPECT_EQ(doc["state"], c.state);
    for (const char* key : {"reconnecting", "offline", "blocked"}) {
      bool expected = false;
      // Converting one side to std::string makes this compare the text; two const char pointers
      // would compare addresses.
      for (const char* shown : c.shown) expected = expected || std::string(shown) == key;
      EXPECT_EQ(doc.contains(key), expected) << key;
      if (expected) EXPECT_EQ(doc[key], true);
    }
  }
  // The last case leaves the reconnect and network flags set, so the shared state is put back
  // before the test ends.
  resetSharedState();
}

TEST_F(LegacyStateTest, AccountLineAndUser) {
  struct Case {
    const char* name;
    json stored;  // the sign-in's "account" member
    const char* user;
    const char* info;
  };
  // The first expiry, 1767225599, is one second before midnight UTC at the end of 2025, so a local
  // zone ahead of UTC would show the wrong day. 1798761600.75 lies just after midnight, which
  // catches a zone behind UTC. Numbers given as text are not parsed: a quota of "50000000000"
  // still reads as unlimited.
  const Case cases[] = {
      {"used only", {{"username", "demo"}, {"used_bytes", 1200000000}}, "demo",
       "No expiry  \u00b7  1.2 GB used of unlimited"},
      {"zero quota, expiry in seconds as a UTC date",
       {{"username", "demo"}, {"used_bytes", 1200000000}, {"quota_bytes", 0},
        {"expires", 1767225599}},
       "demo", "Expires 2025-12-31  \u00b7  1.2 GB used of unlimited"},
      {"fractional seconds", {{"expires", 1798761600.75}}, "",
       "Expires 2027-01-01  \u00b7  0.0 GB used of unlimited"},
      // An expiry that names no date reads as none, never as a blank.
      {"zero expiry", {{"expires", 0}}, "", "No expiry  \u00b7  0.0 GB used of unlimited"},
      {"negative expiry", {{"expires", -86400}}, "", "No expiry  \u00b7  0.0 GB used of unlimited"},
      {"empty text expiry", {{"expires", " "}}, "", "No expiry  \u00b7  0.0 GB used of unlimited"},
      {"expiry of another type", {{"expires", true}}, "",
       "No expiry  \u00b7  0.0 GB used of unlimited"},
      {"expiry past any date", {{"expires", 1e300}}, "",
       "No expiry  \u00b7  0.0 GB used of unlimited"},
      {"text expiry and a quota",
       {{"username", "casey"}, {"used_bytes", 1.26e9}, {"quota_bytes", 50000000000},
        {"expires", "2027-01-31"}},
       "casey", "Expires 2027-01-31  \u00b7  1.3 GB used of 50.0 GB"},
      {"null expiry and quota", {{"expires", nullptr}, {"quota_bytes", nullptr}}, "",
       "No expiry  \u00b7  0.0 GB used of unlimited"},
      {"text quota, usage and user name",
       {{"quota_bytes", "50000000000"}, {"used_bytes", "5"}, {"username", 42}}, "",
       "No expiry  \u00b7  0.0 GB used of unlimited"},
      {"negative quota", {{"quota_bytes", -5}}, "",
       "No expiry  \u00b7  0.0 GB used of unlimited"},
      {"account not an object", "x", "", "No expiry  \u00b7  0.0 GB used of unlimited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      accountDoc = json{{"token", "t"}, {"account", c.stored}};
    }
    json doc = stateJSON();
    EXPECT_EQ(doc["loggedIn"], true);
    // An account without a usable name must still carry "user" as an empty string. A missing key
    // would read as null here and fail the comparison.
    EXPECT_EQ(doc["user"], c.user);
    EXPECT_EQ(doc["info"], c.info);
  }
}

TEST_F(LegacyStateTest, GigabytesAreDecimalWithOneDigit) {
  struct Case {
    json value;
    const char* text;
  };
  // The value is divided by 1e9 and rounded to one digit: 49999999 gives 0.0 and 50000001 gives
  // 0.1. The 18e18 case exceeds the signed 64-bit range, so it must not pass through int64_t.
  // Values that are not numbers count as zero.
  const Case cases[] = {
      {0, "0.0 GB"},
      {1200000000, "1.2 GB"},
      {1e9, "1.0 GB"},
      {1073741824, "1.1 GB"},  // 2^30 bytes are 1.07 decimal gigabytes
      {49999999, "0.0 GB"},
      {50000001, "0.1 GB"},
      {uint64_t{18000000000000000000u}, "18000000000.0 GB"},
      {-2e9, "-2.0 GB"},
      {"12", "0.0 GB"},
      {true, "0.0 GB"},
      {nullptr, "0.0 GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(gb(c.value), c.text) << c.value.dump();
}

TEST_F(LegacyStateTest, RouteDetailLine) {
  struct Case {
    double ping, loss, confirmed, latency, mbps;
    const char* detail;
  };
  // A figure is dropped when it would round to 0 at its shown precision: 0.4 ms disappears while
  // 0.6 ms reads "1 ms", and 0.04 Mbit/s disappears while 0.05 reads "~0.1". A loss of 0% appears
  // only beside a ping, but a loss above zero can stand alone.
  const Case cases[] = {
      {42, 0, 0, -1, -1, "42 ms \u00b7 loss 0%"},
      {41.6, 20, 0, -1, -1, "42 ms \u00b7 loss 20%"},
      {0.6, 0, 0, -1, -1, "1 ms \u00b7 loss 0%"},
      {30, -1, 0, -1, -1, "30 ms"},
      {30, 0, 0, 11.6, 3.5, "30 ms \u00b7 loss 0% \u00b7 ~12 ms \u00b7 ~3.5 Mbit/s"},
      {30, 0, 0, 0, 0, "30 ms \u00b7 loss 0%"},
      // Nothing measured, or figures that would read as 0, leave nothing.
      {-1, -1, 0, -1, -1, ""},
      {0, 0, 0, 0, 0, ""},
      {0.4, 0, 0, 0.3, 0.04, ""},
      {30, 0, 0, 0, 0.04, "30 ms \u00b7 loss 0%"},
      {30, 0, 0, 0, 0.05, "30 ms \u00b7 loss 0% \u00b7 ~0.1 Mbit/s"},
      // A relay next door: its connect took under a millisecond.
      {0, 0, 9, -1, -1, "latency 9 ms"},
      {0, 50, 0, -1, -1, "loss 50%"},
      {-1, -1, 0, 12, -1, "~12 ms"},
      {-1, -1, 250, 12, -1, "latency 250 ms"},
      // No ping answered: the time is a stand-in, the loss is what is known.
      {9999, 100, 0, -1, -1, "loss 100%"},
      {0, 100, 0, 0, 0, "loss 100%"},
  };
  std::vector<RouteRef> routes;
  // All cases go into one list, so a single document checks the detail lines and also that "i"
  // counts positions from 0.
  for (const Case& c : cases)
    routes.push_back(measured(makeRoute("direct", "E", "ss"), c.ping, c.loss, c.confirmed,
                              c.latency, c.mbps));
  {
    std::lock_guard lock(mu);
    routeList = routes;
  }
  json doc = stateJSON();
  // Stops the test on a wrong size, because the loop below indexes both arrays by the same number.
  ASSERT_EQ(doc["routes"].size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(doc["routes"][i]["detail"], cases[i].detail) << i;
    EXPECT_EQ(doc["routes"][i]["i"].get<int64_t>(), static_cast<int64_t>(i));
  }
}

TEST_F(LegacyStateTest, ReportedNeedsBothReportFlags) {
  {
    std::lock_guard lock(mu);
    // The last two arguments are the report flags. The second route has only the first flag and
    // the third only the second, so either one alone must read as not reported.
    routeList = {makeRoute("R", "E", "ss", "untested", true, true),
                 makeRoute("R", "E", "vmess", "untested", true, false),
                 makeRoute("R", "E", "trojan", "untested", false, true)};
  }
  json doc = stateJSON();
  EXPECT_EQ(doc["routes"][0]["reported"], true);
  EXPECT_EQ(doc["routes"][1]["reported"], false);
  EXPECT_EQ(doc["routes"][2]["reported"], false);
}

}  // namespace
}  // namespace quorrel
