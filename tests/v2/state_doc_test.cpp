// The v2 state document: presence rules, the connection summary, the account
// block, the route entries and their rounding, "active" and "since".
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <optional>

#include "core/files.h"
#include "core/state.h"
#include "support/temp_dir.h"
#include "update/app_update.h"
#include "v2/state_doc.h"
#include "v2_fakes.h"

namespace quorrel {
namespace {

using test::makeRoute;

using test::storeList;

// These tests write the program's shared state directly, under mu, then build a document with
// v2state(), or a single entry with v2routeJSON(), and compare its keys with what was stored. Most
// are tables of cases run in one loop, where each row overwrites the globals the row before it
// left, so a new column has to be stored for every row. Whether a key is present matters as much
// as its value, so contains() is checked as well as the contents.
class StateDocTest : public ::testing::Test {
 protected:
  test::TempHome home;
};

// Nothing is stored first, so this pins the defaults. A key added to the document for every state
// belongs among the comparisons here, one that appears only under some condition in the list of
// absent keys.
TEST_F(StateDocTest, SignedOutDocumentHasTheAlwaysPresentKeysOnly) {
  json doc = v2state();
  EXPECT_EQ(doc["loggedIn"], false);
  EXPECT_EQ(doc["platform"], "mac");
  EXPECT_EQ(doc["ver"], "2.0 (4)");
  EXPECT_EQ(doc["log"], json::array());
  EXPECT_EQ(doc["sel"], (json{{"t", "auto"}}));
  EXPECT_EQ(doc["refreshing"], false);
  // The object is compared whole, so a setting added, dropped or renamed fails here. No setting
  // file is written in this test, and autoconnect and blockOnLoss both read true without one.
  EXPECT_EQ(doc["settings"], (json{{"autoconnect", true},
                                   {"blockOnLoss", true},
                                   {"notifications", true},
                                   {"openAtLogin", false},
                                   {"openAtLoginOffered", false}}));
  EXPECT_EQ(doc["canSplit"], false);
  EXPECT_EQ(doc["update"], "");
  EXPECT_EQ(doc["conn"], "off");
  EXPECT_EQ(doc["routes"], json::array());
  // Absent means that the key is missing, not null or empty. The check uses contains() because
  // indexing a missing key of a non-const json object inserts it as null, after which it would
  // count as present.
  for (const char* absent : {"phase", "fail", "failMsg", "user", "acct", "active", "since",
                             "loginError", "session", "apps", "ports", "reconnecting",
                             "offline", "blocked", "moved", "failNext", "failWhy"})
    EXPECT_FALSE(doc.contains(absent)) << absent;
}

// The log keeps its stored order and the selection keeps members the document has no use for, such
// as "extra". The two settings come from files rather than from globals, and the document is built
// after they are written.
TEST_F(StateDocTest, PassesLogSelectionAndSettingAsStored) {
  {
    std::lock_guard lock(mu);
    logLines = {"12:00:02  second", "12:00:01  first"};
    selection = json{{"t", "loc"}, {"id", "DE"}, {"extra", 7}};
  }
  // The leading space and the newline must not matter: " 0\n" here and "0\n" below both switch
  // their setting off.
  ASSERT_TRUE(writeFileAtomic(dataPath("autoconnect.txt"), " 0\n"));
  ASSERT_TRUE(writeFileAtomic(dataPath("blockonloss.txt"), "0\n"));
  json doc = v2state();
  // Braces around two plain strings make a json array, while braces around key and value pairs, as
  // in the next comparison, make an object.
  EXPECT_EQ(doc["log"], (json{"12:00:02  second", "12:00:01  first"}));
  EXPECT_EQ(doc["sel"], (json{{"t", "loc"}, {"id", "DE"}, {"extra", 7}}));
  EXPECT_EQ(doc["settings"]["autoconnect"], false);
  EXPECT_EQ(doc["settings"]["blockOnLoss"], false);
}

// The page's update notice names the build whose archive waits, in the
// form "ver" uses, and goes once the archive is no longer waiting.
TEST_F(StateDocTest, UpdateNamesTheWaitingBuildOnlyWhileItWaits) {
  // Build 7 stays recorded to the end of the test. Only pendingUpdate changes below, so that path
  // alone decides between "2.0 (7)" and the empty string.
  setWaitingUpdate(7, "ab12");
  {
    std::lock_guard lock(mu);
    pendingUpdate = dataPath("update.zip");
  }
  EXPECT_EQ(v2state()["update"], "2.0 (7)");
  {
    std::lock_guard lock(mu);
    pendingUpdate.clear();
  }
  EXPECT_EQ(v2state()["update"], "");
}

// What the user must know beyond "on" and "off": each key only while it
// holds, and never one that contradicts the connection's state.
TEST_F(StateDocTest, TroubleKeysShowOnlyWhileTheyHold) {
  struct Case {
    const char* name;
    const char* state;
    bool reconnect, noNetwork, blocked;
    std::vector<std::string> shown;
    const char* conn;
  };
  // The last row sets both reconnect and noNetwork on an idle connection and expects neither key:
  // those two need a connection that is up. "blocked" is the reverse case, shown here while the
  // connection is off.
  const Case cases[] = {
      {"healthy", "connected", false, false, false, {}, "on"},
      {"a failed check or a switch", "connected", true, false, false, {"reconnecting"}, "on"},
      {"no network", "connected", false, true, false, {"offline"}, "on"},
      {"held back after a loss", "idle", false, false, true, {"blocked"}, "off"},
      {"left over from a connection that ended", "idle", true, true, false, {}, "off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::setTrouble(c.state, c.reconnect, c.noNetwork, c.blocked);
    json doc = v2state();
    EXPECT_EQ(doc["conn"], c.conn);
    for (const char* key : {"reconnecting", "offline", "blocked"}) {
      // Every key is checked in every row, so a key that shows when it should not fails just as a
      // missing one does.
      const bool expected = std::find(c.shown.begin(), c.shown.end(), key) != c.shown.end();
      EXPECT_EQ(doc.contains(key), expected) << key;
      if (expected) EXPECT_EQ(doc[key], true) << key;
    }
  }
  {
    // The connection is still idle from the last row. The suggested next place and the last move
    // are shown even so, and the move is passed on whole, with its message and its time.
    std::lock_guard lock(mu);
    failMessage = "Lyon has no working server right now. Try Oslo.";
    failNext = "OS";
    lastMove = json{{"msg", "E1 stopped answering; now using E2 (E2)."}, {"at", 1700000000000}};
  }
  json doc = v2state();
  EXPECT_EQ(doc["failNext"], "OS");
  EXPECT_EQ(doc["moved"], (json{{"msg", "E1 stopped answering; now using E2 (E2)."}, {"at", 1700000000000}}));
  // The globals outlive the fixture object, so what was set here is cleared before another test
  // can see it.
  resetSharedState();
}

// A refresh also puts the state to "searching", but the user is not connecting then, so "conn"
// reads "off" instead of "ing". The phase text stays, and the override touches no other state:
// "connecting" during a refresh is still "ing".
TEST_F(StateDocTest, ConnectionSummaryFollowsStateWithTheRefreshOverride) {
  struct Case {
    const char* state;
    bool refreshing;
    const char* conn;
    const char* phase;  // nullptr: absent
  };
  const Case cases[] = {
      {"idle", false, "off", nullptr},
      {"idle", true, "off", nullptr},
      {"connected", false, "on", nullptr},
      {"connected", true, "on", nullptr},
      {"searching", false, "ing", "Testing routes"},
      {"searching", true, "off", "Testing routes"},
      {"connecting", false, "ing", "Securing connection"},
      {"connecting", true, "ing", "Securing connection"},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mu);
      connState = c.state;
      refreshing = c.refreshing;
    }
    json doc = v2state();
    SCOPED_TRACE(std::string(c.state) + (c.refreshing ? " refreshing" : ""));
    EXPECT_EQ(doc["conn"], c.conn);
    EXPECT_EQ(doc["refreshing"], c.refreshing);
    if (c.phase)
      EXPECT_EQ(doc["phase"], c.phase);
    else
      EXPECT_FALSE(doc.contains("phase"));
  }
}

// "on" stays what it was for every caller; "checking" tells the page that
// the connection is up but its live check has not passed yet.
TEST_F(StateDocTest, ACheckedConnectionIsToldFromOneStillBeingChecked) {
  // The two routes are separate objects with the same default contents. The row with an earlier
  // route's check can therefore give no "checking" key only if the routes are compared by identity
  // and not by their fields.
  auto route = std::make_shared<Route>();
  auto other = std::make_shared<Route>();
  struct Case {
    const char* name;
    const char* state;
    RouteRef active;
    RouteRef checked;
    bool checking;
  };
  // "checking" needs a connected state and a checked route that is the active one. In the last row
  // a check is still recorded but no route is active, so the key stays out.
  const Case cases[] = {
      {"up, its check running", "connected", route, route, true},
      {"up, checked", "connected", route, nullptr, false},
      {"up, an earlier route's check ending", "connected", route, other, false},
      {"going down, the check not yet ended", "idle", nullptr, route, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      connState = c.state;
      activeRoute = c.active;
      liveCheckRoute = c.checked;
    }
    json doc = v2state();
    EXPECT_EQ(doc["conn"], std::string(c.state) == "connected" ? "on" : "off");
    EXPECT_EQ(doc.contains("checking"), c.checking);
    if (c.checking) EXPECT_EQ(doc["checking"], true);
  }
  resetSharedState();
}

// Why a sign-in ended shows only while nobody is signed in.
TEST_F(StateDocTest, TheReasonASignInEndedShowsWhileSignedOut) {
  {
    std::lock_guard lock(mu);
    signOutReason = "Your sign-in has expired. Please sign in again.";
  }
  EXPECT_EQ(v2state()["loginError"], "Your sign-in has expired. Please sign in again.");
  {
    std::lock_guard lock(mu);
    // The reason stays stored; the account document alone hides it. A document holding nothing but
    // a token already counts as signed in.
    accountDoc = json{{"token", "t"}};
  }
  EXPECT_FALSE(v2state().contains("loginError"));
  resetSharedState();
}

// "fail" and "failMsg" appear as a pair as soon as one of them has text, the other then being an
// empty string. For example, no route with "No working route right now" gives "fail" as "" beside
// that message. "failWhy" joins them only when it is not empty.
TEST_F(StateDocTest, FailureKeysComeTogetherWhenEitherIsSet) {
  struct Case {
    const char* route;
    const char* message;
    const char* why;  // failWhy: "" leaves the key out
    bool present;
  };
  const Case cases[] = {
      {"", "", "", false},
      {"", "No working route right now", "", true},
      {"R|E|ss", "Couldn't connect", "", true},
      {"R|E|ss", "Couldn't connect", "answer", true},
      {"R|E|ss", "Couldn't connect", "check", true},
      {"R|E|ss", "", "", true},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mu);
      failRoute = c.route;
      failMessage = c.message;
      failWhy = c.why;
    }
    json doc = v2state();
    SCOPED_TRACE(std::string(c.route) + "/" + c.message + "/" + c.why);
    // These are assertions that end the test, because the lines below index the keys, and indexing
    // a missing one would add it as null and blur the cause of the failure.
    ASSERT_EQ(doc.contains("fail"), c.present);
    ASSERT_EQ(doc.contains("failMsg"), c.present);
    ASSERT_EQ(doc.contains("failWhy"), c.present && *c.why != '\0');
    if (c.present) {
      EXPECT_EQ(doc["fail"], c.route);
      EXPECT_EQ(doc["failMsg"], c.message);
      if (*c.why) {
        EXPECT_EQ(doc["failWhy"], c.why);
      }
    }
  }
}

// "used" is always there and falls back to 0 when it is not a number. "quota" and "expires" are
// left out at zero, below zero or when of the wrong type, and a user name that is not a string
// becomes "".
TEST_F(StateDocTest, AccountBlockFollowsItsPresenceRules) {
  struct Case {
    const char* name;
    json stored;                  // the account document
    // No value and an empty list differ: std::nullopt leaves "daily" out, while an empty array is
    // passed on as an empty "daily". A value that is not an array is left out too.
    std::optional<json> daily;    // dailyUsage
    const char* user;
    json acct;
  };
  const json days = json::array({json{{"day", "2026-12-14"}, {"bytes", 5}}});
  const Case cases[] = {
      {"no account member", json{{"token", "t"}}, std::nullopt, "", json{{"used", 0}}},
      {"account not an object", json{{"account", "x"}}, std::nullopt, "", json{{"used", 0}}},
      {"zero quota and expiry",
       json{{"account", {{"username", "demo"}, {"used_bytes", 10}, {"quota_bytes", 0},
                         {"expires", 0}}}},
       std::nullopt, "demo", json{{"used", 10}}},
      {"limits and daily list",
       json{{"account", {{"username", "demo"}, {"used_bytes", 2.5e9}, {"quota_bytes", 1e10},
                         {"expires", 1798761600}}}},
       days, "demo",
       json{{"used", 2.5e9}, {"quota", 1e10}, {"expires", 1798761600}, {"daily", days}}},
      {"empty daily list, odd types",
       json{{"account", {{"username", 42}, {"used_bytes", "lots"}, {"quota_bytes", -5},
                         {"expires", "soon"}}}},
       json::array(), "", json{{"used", 0}, {"daily", json::array()}}},
      {"daily usage that is not a list", json{{"account", json::object()}},
       json{{"day", 1}}, "", json{{"used", 0}}},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mu);
      accountDoc = c.stored;
      dailyUsage = c.daily;
    }
    json doc = v2state();
    SCOPED_TRACE(c.name);
    // This holds in every row, even where the "account" member is missing or is a plain string: a
    // stored document is enough to be signed in.
    EXPECT_EQ(doc["loggedIn"], true);
    EXPECT_EQ(doc["user"], c.user);
    EXPECT_EQ(doc["acct"], c.acct);
  }
}

// The time is the confirmed one if above zero, otherwise the ping if above zero, otherwise absent.
// Time and loss are rounded to whole numbers and the speed to one decimal; -1 stands for not
// measured and leaves the key out.
TEST_F(StateDocTest, RouteEntriesRoundAsThePageExpects) {
  struct Case {
    const char* name;
    double confirmed, ping, loss, mbps;
    std::optional<int64_t> ms, lossOut;
    std::optional<double> mb;
  };
  // Halves round up: a ping of 88.5 gives 89, a loss of 2.5 gives 3 and a speed of 7.95 gives 8.
  // The test for zero comes before the rounding, so a ping of 0.3 is shown as 0 while a ping of
  // exactly 0 shows no time.
  const Case cases[] = {
      {"nothing measured", 0, -1, -1, -1, std::nullopt, std::nullopt, std::nullopt},
      {"tiny ping rounds to zero", 0, 0.3, 0, 0, 0, 0, std::nullopt},
      {"confirmed wins over ping", 141.6, 90, 2.5, 7.95, 142, 3, 8},
      {"ping when never confirmed", 0, 88.5, 20, 0.04, 89, 20, 0},
      {"zero ping gives no time", 0, 0, 100, 12.34, std::nullopt, 100, 12.3},
      {"unreachable host", 0, 9999, 100, -1, 9999, 100, std::nullopt},
  };
  for (const Case& c : cases) {
    auto route = makeRoute("Relay North", "Frankfurt", "vmess");
    route->ConfirmedMs = c.confirmed;
    route->Ping = c.ping;
    route->Loss = c.loss;
    route->ServerMbps = c.mbps;
    json entry = v2routeJSON(*route);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entry.contains("ms"), c.ms.has_value());
    if (c.ms) {
      EXPECT_EQ(entry["ms"], *c.ms);
    }
    EXPECT_EQ(entry.contains("loss"), c.lossOut.has_value());
    if (c.lossOut) {
      EXPECT_EQ(entry["loss"], *c.lossOut);
    }
    EXPECT_EQ(entry.contains("mb"), c.mb.has_value());
    if (c.mb) {
      EXPECT_DOUBLE_EQ(entry["mb"].get<double>(), *c.mb);
    }
  }
  // Whole numbers are written without a fraction.
  auto route = makeRoute("Relay North", "Frankfurt", "vmess");
  route->ConfirmedMs = 141.6;
  route->ServerMbps = 7.95;
  std::string text = writeCompact(v2routeJSON(*route));
  // The comma in the pattern is what rejects "8.0". It also means that another key has to follow
  // "mb", and likewise "ms" below, in the written text.
  EXPECT_NE(text.find("\"mb\":8,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"ms\":142,"), std::string::npos) << text;
}

TEST_F(StateDocTest, RouteEntryNamesAndStatus) {
  storeList(json::array({json{{"name", "Frankfurt"}, {"country", "Germany"}}}));
  struct Case {
    const char* via;
    const char* method;
    const char* result;
    bool reported, works;
    const char* p;
    const char* st;
  };
  // The route's own result comes before the reported one. A report that it works turns "untested"
  // into "ok" but leaves "unavailable" at "na", and "working" is "ok" with no report at all. A
  // method without a display name gives an empty "p".
  const Case cases[] = {
      {"Relay North", "ss", "unavailable", true, true, "Shadowsocks", "na"},
      {"direct", "vless", "", true, false, "VLESS-WS", "nt"},
      {"Relay North", "trojan", "untested", true, true, "Trojan", "ok"},
      {"Relay North", "vmess", "failed", false, false, "VMess", "na"},
      {"Relay North", "wireguard", "working", false, false, "", "ok"},
  };
  for (const Case& c : cases) {
    auto route = makeRoute(c.via, "Frankfurt", c.method, c.result, c.reported, c.works);
    json entry = v2routeJSON(*route);
    SCOPED_TRACE(c.method);
    // The id is built from the stored method, such as "ss", and not from the display name
    // "Shadowsocks".
    EXPECT_EQ(entry["id"], std::string(c.via) + "|Frankfurt|" + c.method);
    EXPECT_EQ(entry["c"], "DE");
    EXPECT_EQ(entry["via"], c.via);
    EXPECT_EQ(entry["exit"], "Frankfurt");
    EXPECT_EQ(entry["srv"], "Frankfurt");
    EXPECT_EQ(entry["p"], c.p);
    EXPECT_EQ(entry["st"], c.st);
  }
}

TEST_F(StateDocTest, RouteCountryCodesFollowTheCurrentList) {
  storeList(json::array({json{{"name", "Frankfurt"}, {"country", "Germany"}},
                         json{{"name", "Dover"}, {"country", "UK"}},
                         json{{"name", "Dover"}, {"country", "France"}},
                         json{{"name", "Oslo"}}}));
  {
    std::lock_guard lock(mu);
    routeList = {makeRoute("R", "Frankfurt", "ss"), makeRoute("R", "Dover", "ss"),
                 makeRoute("R", "Oslo", "ss"), makeRoute("R", "Madrid", "ss"),
                 makeRoute("R", "X", "ss")};
  }
  // Each call builds a new document, so a list stored between two calls shows up in the second.
  auto codes = [] {
    std::vector<std::string> out;
    json doc = v2state();
    for (const json& entry : doc["routes"]) out.push_back(entry["c"]);
    return out;
  };
  // First exit of a name wins; no country: the name; unknown exit: its name.
  EXPECT_EQ(codes(), (std::vector<std::string>{"DE", "GB", "OS", "MA", "??"}));
  // The document agrees with the entry builder, which asks the list afresh.
  std::vector<std::string> fromDocument = codes();
  std::vector<RouteRef> routes;
  {
    // The list is copied under the lock and read after it is released; the shared pointers keep
    // the routes alive meanwhile.
    std::lock_guard lock(mu);
    routes = routeList;
  }
  for (size_t i = 0; i < routes.size(); ++i)
    EXPECT_EQ(v2routeJSON(*routes[i])["c"], fromDocument[i]);
  // A newly stored list takes effect at the next document.
  storeList(json::array({json{{"name", "Frankfurt"}, {"country", "Switzerland"}}}));
  EXPECT_EQ(codes()[0], "CH");
  // The new list replaces the old one entirely. Dover is no longer in it, so its code falls from
  // "GB" to the first letters of its name.
  EXPECT_EQ(codes()[1], "DO");
}

TEST_F(StateDocTest, ActiveRouteCarriesItsStartInstant) {
  auto route = makeRoute("Relay North", "Frankfurt", "ss");
  {
    std::lock_guard lock(mu);
    routeList = {route};
    activeRoute = route;
    connState = "connected";
    // The extra 999 microseconds tell truncating from rounding: a rounded value would end in 124
    // instead of 123.
    connectedSince = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765800000123)) +
                     std::chrono::microseconds(999);
  }
  json doc = v2state();
  EXPECT_EQ(doc["active"], "Relay North|Frankfurt|ss");
  EXPECT_EQ(doc["since"], 1765800000123);  // sub-millisecond part truncated

  // A connection that stored no start yet never shows the zero instant.
  {
    std::lock_guard lock(mu);
    // A default time point is the clock's epoch, which would otherwise be shown as a start in
    // 1970.
    connectedSince = {};
  }
  doc = v2state();
  EXPECT_EQ(doc["active"], "Relay North|Frankfurt|ss");
  EXPECT_FALSE(doc.contains("since"));

  // No route in use: neither key, whatever instant is stored.
  {
    std::lock_guard lock(mu);
    activeRoute.reset();
    connState = "idle";
    // A real instant is stored so that the missing "since" must come from there being no active
    // route and not from the rule for the zero instant.
    connectedSince = std::chrono::system_clock::now();
  }
  doc = v2state();
  EXPECT_FALSE(doc.contains("active"));
  EXPECT_FALSE(doc.contains("since"));
}

}  // namespace
}  // namespace quorrel
