// The search-and-connect flows: when they search, what they publish, which
// route they bring up, what a failure leaves for the page, and cancelling.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "core/files.h"
#include "core/state.h"
#include "core/tasks.h"
#include "support/temp_dir.h"
#include "v2/actions.h"
#include "v2/flows.h"
#include "v2/state_doc.h"
#include "v2_fakes.h"

namespace quorrel {
namespace {

using test::connStateNow;
using test::eventually;
using test::Gate;
using test::makeRoute;

class FlowsTest : public ::testing::Test {
 protected:
  test::TempHome home;
  test::FakeSteps fakes;

  void setFound(std::vector<RouteRef> routes) {
    std::lock_guard guard(fakes.world().lock);
    fakes.world().found = std::move(routes);
  }
  void setList(std::vector<RouteRef> routes) {
    std::lock_guard lock(mu);
    routeList = std::move(routes);
  }
  std::vector<RouteRef> list() {
    std::lock_guard lock(mu);
    return routeList;
  }
  std::pair<std::string, std::string> failure() {
    std::lock_guard lock(mu);
    return {failRoute, failMessage};
  }
  std::string failReason() {
    std::lock_guard lock(mu);
    return failWhy;
  }
  std::string result(const RouteRef& route) {
    std::lock_guard lock(mu);
    return route->Result;
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mu);
    return {logLines.begin(), logLines.end()};
  }
  template <typename F>
  auto seen(F f) { return fakes.read(f); }
};

TEST_F(FlowsTest, ConnectFromEmptyListSearchesPicksAndMarksWorking) {
  auto slow = makeRoute("Relay North", "Frankfurt", "ss", "untested");
  auto good = makeRoute("Relay North", "Dallas", "vmess", "untested", true, true);
  setFound({slow, good});
  ASSERT_TRUE(writeFileAtomic(dataPath("country.txt"), "Germany"));
  {
    std::lock_guard lock(mu);
    failRoute = "old|route|ss";
    failMessage = "Couldn't connect";
  }
  auto before = std::chrono::system_clock::now();

  v2connect(json{{"t", "auto"}});

  EXPECT_EQ(seen([](auto& w) { return w.stateDuringSearch; }),
            std::vector<std::string>{"searching"});
  EXPECT_EQ(readFile(dataPath("country.txt")), "");  // every country searched
  EXPECT_EQ(list(), (std::vector<RouteRef>{slow, good}));
  EXPECT_EQ(seen([](auto& w) { return w.connected; }),
            std::vector<std::string>{"Relay North|Dallas|vmess"});
  EXPECT_EQ(seen([](auto& w) { return w.verifies; }), 1);
  EXPECT_EQ(connStateNow(), "connected");
  EXPECT_EQ(result(good), "working");
  EXPECT_EQ(failure(), (std::pair<std::string, std::string>{"", ""}));
  std::lock_guard lock(mu);
  EXPECT_EQ(selection, (json{{"t", "auto"}}));
  EXPECT_GE(connectedSince, before);
}

// While a search runs, a connect waits for it: stored, shown as connecting,
// nothing started yet (it runs when the search ends; see the actions tests).
// From the moment the connection comes up until its live check passes, the
// state says it is being checked: no poll may see it "on" unchecked.
TEST_F(FlowsTest, ANewConnectionIsShownCheckedOnlyOnceItsCheckPassed) {
  auto route = makeRoute("R", "Dallas", "ss", "working");
  setList({route});
  std::vector<json> seenUp;
  const auto fakeConnect = flowDependencies().connect;
  flowDependencies().connect = [&](RouteRef r) {
    fakeConnect(r);
    seenUp.push_back(v2state());  // right as connect returns, before the check
  };
  auto gate = std::make_shared<Gate>();
  {
    std::lock_guard guard(fakes.world().lock);
    fakes.world().verifyGate = gate;
  }
  std::thread attempt([] { v2connect(json{{"t", "auto"}}); });
  ASSERT_TRUE(gate->someoneWaiting());
  const json during = v2state();
  gate->open();
  attempt.join();
  flowDependencies().connect = fakeConnect;
  ASSERT_EQ(seenUp.size(), 1u);
  for (const json& doc : {seenUp[0], during}) {
    EXPECT_EQ(doc["conn"], "on");
    EXPECT_EQ(doc["checking"], true);
  }
  const json after = v2state();
  EXPECT_EQ(after["conn"], "on");
  EXPECT_FALSE(after.contains("checking"));
  flowDependencies().disconnect(false);
}

TEST_F(FlowsTest, ConnectWhileSearchingWaitsForTheSearch) {
  setList({makeRoute("R", "Frankfurt", "ss", "working")});
  {
    std::lock_guard lock(mu);
    connState = "searching";
    refreshing = true;
    failMessage = "No working route right now";
  }
  const json sel = {{"t", "route"}, {"id", "R|Frankfurt|ss"}};
  v2connect(sel);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(selection, sel);
    EXPECT_EQ(failMessage, "");
    EXPECT_EQ(connState, "searching");
    EXPECT_FALSE(refreshing);  // the page shows "ing", not a refresh
  }
  EXPECT_EQ(seen([](auto& w) { return w.searches + int(w.connected.size()); }), 0);
  cancelConnecting();  // the waiting connect goes with a cancel
  std::lock_guard lock(mu);
  connState = "idle";
}

// The connection's age runs from when it came up; the live check that
// follows does not move it.
TEST_F(FlowsTest, TheConnectionsStartIsStoredOnce) {
  auto route = makeRoute("R", "Frankfurt", "ss", "working");
  setList({route});
  auto gate = std::make_shared<Gate>();
  {
    std::lock_guard guard(fakes.world().lock);
    fakes.world().verifyGate = gate;
  }
  std::thread attempt([] { v2connect(json{{"t", "auto"}}); });
  ASSERT_TRUE(gate->someoneWaiting());
  std::chrono::system_clock::time_point up;
  {
    std::lock_guard lock(mu);
    up = connectedSince;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  gate->open();
  attempt.join();
  EXPECT_EQ(result(route), "working");
  std::lock_guard lock(mu);
  EXPECT_EQ(connectedSince, up);
}

// A connect with nothing to pick searches once more before it gives up:
// after an outage every listed route has failed, and what failed then may
// work now. Only a search that finds nothing either says so, and an account
// that cannot connect at all says why instead.
TEST_F(FlowsTest, NothingToPickSearchesAgainBeforeSayingSo) {
  const json expired = {{"token", "t"}, {"account", {{"expires", 1000000000}}}};
  const json usedUp = {{"token", "t"}, {"account", {{"quota_bytes", 100}, {"used_bytes", 100}}}};
  const json current = {{"token", "t"}, {"account", {{"quota_bytes", 100}, {"used_bytes", 99}}}};
  struct Case {
    const char* name;
    std::vector<RouteRef> listed;
    std::vector<RouteRef> found;
    json selection;
    json account;
    std::string connected;  // "": none
    std::string failMsg;
  };
  auto failedList = [] {
    return std::vector<RouteRef>{makeRoute("R", "Frankfurt", "ss", "failed"),
                                 makeRoute("R", "Dallas", "ss", "unavailable")};
  };
  const Case cases[] = {
      {"every listed route failed, the new search finds one", failedList(),
       {makeRoute("S", "Zurich", "ss", "working")}, {{"t", "auto"}}, current, "S|Zurich|ss", ""},
      {"every listed route failed, and still does", failedList(),
       {makeRoute("R", "Frankfurt", "ss", "failed")}, {{"t", "auto"}}, current, "",
       "No working route right now"},
      {"unknown route id", {makeRoute("R", "Frankfurt", "ss", "working")}, {},
       {{"t", "route"}, {"id", "R|Nowhere|ss"}}, current, "", "No working route right now"},
      {"empty list and a search that finds nothing", {}, {}, {{"t", "auto"}}, current, "",
       "No working route right now"},
      {"the plan has ended", failedList(), {}, {{"t", "auto"}}, expired, "", "Your plan has expired"},
      {"the data is used up", failedList(), {}, {{"t", "auto"}}, usedUp, "",
       "Your data allowance is used up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setList(c.listed);
    setFound(c.found);
    {
      std::lock_guard lock(mu);
      accountDoc = c.account;
    }
    const int searchesBefore = seen([](auto& w) { return w.searches; });
    const size_t connectsBefore = seen([](auto& w) { return w.connected.size(); });
    v2connect(c.selection);
    EXPECT_EQ(seen([](auto& w) { return w.searches; }) - searchesBefore, 1) << "one search, never two";
    const auto connected = seen([](auto& w) { return w.connected; });
    if (c.connected.empty()) {
      EXPECT_EQ(connected.size(), connectsBefore);
      EXPECT_EQ(failure(), (std::pair<std::string, std::string>{"", c.failMsg}));
      EXPECT_EQ(connStateNow(), "idle");
    } else {
      ASSERT_EQ(connected.size(), connectsBefore + 1);
      EXPECT_EQ(connected.back(), c.connected);
      EXPECT_EQ(failure(), (std::pair<std::string, std::string>{"", ""}));
      EXPECT_EQ(connStateNow(), "connected");
      flowDependencies().disconnect(false);
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(selection, c.selection);
  }
}

TEST_F(FlowsTest, FailedAttemptIsRecordedAndTheRouteIsPassedOverNextTime) {
  struct Case {
    const char* name;
    bool connectWorks;
    bool verifyPasses;
    std::vector<bool> disconnects;  // calls made by the flow itself
    const char* why;                // failWhy
  };
  const Case cases[] = {
      {"core did not come up", false, true, {}, "answer"},
      {"live check failed", true, false, {false}, "check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = makeRoute("Relay North", "Frankfurt", "trojan", "working");
    // Listed before the other exit's route and working too, but through
    // the exit that just failed.
    auto sibling = makeRoute("direct", "Frankfurt", "ss", "working");
    auto second = makeRoute("direct", "Dallas", "vless", "untested", true, true);
    setList({first, sibling, second});
    {
      std::lock_guard guard(fakes.world().lock);
      fakes.world().connectWorks = c.connectWorks;
      fakes.world().verifyPasses = c.verifyPasses;
      fakes.world().disconnects.clear();
      fakes.world().connected.clear();
    }
    v2connect(json{{"t", "auto"}});
    EXPECT_EQ(seen([](auto& w) { return w.connected; }),
              std::vector<std::string>{"Relay North|Frankfurt|trojan"});  // one attempt only
    EXPECT_EQ(seen([](auto& w) { return w.disconnects; }), c.disconnects);
    EXPECT_EQ(failure(), (std::pair<std::string, std::string>{"Relay North|Frankfurt|trojan",
                                                              "Couldn't connect"}));
    EXPECT_EQ(failReason(), c.why);
    EXPECT_EQ(result(first), "failed");
    EXPECT_EQ(connStateNow(), "idle");
    EXPECT_EQ(log().front().substr(10),
              "Route did not work: via Relay North \u2192 Frankfurt \u00b7 Trojan");
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(activeRoute, nullptr);
    }
    // The next automatic connect takes a route through another exit.
    {
      std::lock_guard guard(fakes.world().lock);
      fakes.world().connectWorks = true;
      fakes.world().verifyPasses = true;
    }
    v2connect(json{{"t", "auto"}});
    EXPECT_EQ(seen([](auto& w) { return w.connected.back(); }), "direct|Dallas|vless");
    EXPECT_EQ(failure(), (std::pair<std::string, std::string>{"", ""}));
    EXPECT_EQ(failReason(), "");
    flowDependencies().disconnect(false);
  }
}

TEST_F(FlowsTest, SearchKeepsTheOldListOnEmptyResultAndRestoresState) {
  auto old = makeRoute("R", "Frankfurt", "ss", "working");
  auto fresh = makeRoute("R", "Dallas", "ss");
  struct Case {
    const char* name;
    const char* before;
    std::vector<RouteRef> found;
    std::vector<RouteRef> after;
  };
  const Case cases[] = {
      {"empty result while idle", "idle", {}, {old}},
      {"empty result while connected", "connected", {}, {old}},
      {"new result while connected", "connected", {fresh}, {fresh}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setList({old});
    setFound(c.found);
    {
      std::lock_guard lock(mu);
      connState = c.before;
    }
    v2search();
    EXPECT_EQ(list(), c.after);
    EXPECT_EQ(connStateNow(), c.before);
  }
  std::lock_guard lock(mu);
  connState = "idle";
}

// Routes carry the keys of the sign-in they were found for: a search that
// outlived its sign-in publishes nothing, while a refresh of the same
// sign-in's account keeps them.
TEST_F(FlowsTest, ASearchPublishesOnlyForTheSignInItRanFor) {
  struct Case {
    const char* name;
    std::optional<json> meanwhile;  // the stored sign-in once the search ran
    bool published;
  };
  const Case cases[] = {
      {"the account refreshed", json{{"token", "t"}, {"account", {{"used_bytes", 5}}}}, true},
      {"signed out", std::nullopt, false},
      {"another sign-in", json{{"token", "t2"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<Gate>();
    {
      std::lock_guard guard(fakes.world().lock);
      fakes.world().searchGate = gate;
      fakes.world().found = {makeRoute("R", "Dallas", "ss")};
    }
    {
      std::lock_guard lock(mu);
      accountDoc = json{{"token", "t"}};
      routeList.clear();
    }
    std::thread search(v2search);
    ASSERT_TRUE(gate->someoneWaiting());
    {
      std::lock_guard lock(mu);
      accountDoc = c.meanwhile;
    }
    gate->open();
    search.join();
    EXPECT_EQ(list().size(), c.published ? 1u : 0u);
  }
}

TEST_F(FlowsTest, SearchLeavesAStateThatChangedMeanwhileAndRunsOnceAtATime) {
  auto gate = std::make_shared<Gate>();
  {
    std::lock_guard guard(fakes.world().lock);
    fakes.world().searchGate = gate;
    fakes.world().found = {makeRoute("R", "Dallas", "ss")};
  }
  {
    std::lock_guard lock(mu);
    connState = "connected";
  }
  std::atomic<bool> done{false};
  go([&] {
    v2search();
    done = true;
  });
  ASSERT_TRUE(gate->someoneWaiting());
  EXPECT_EQ(connStateNow(), "searching");
  v2search();  // a second search returns at once
  ASSERT_TRUE(writeFileAtomic(dataPath("country.txt"), "USA"));
  v2search();
  EXPECT_EQ(readFile(dataPath("country.txt")), "");  // emptied even when it gives up
  EXPECT_EQ(seen([](auto& w) { return w.searches; }), 1);
  // The connection watcher ends the connection while the search runs.
  {
    std::lock_guard lock(mu);
    connState = "idle";
  }
  gate->open();
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(connStateNow(), "idle");
  EXPECT_EQ(list().size(), 1u);
}

TEST_F(FlowsTest, LegacyFlowConnectsOnlyAConfirmedRoute) {
  auto reported = makeRoute("R", "Frankfurt", "ss", "untested", true, true);
  auto confirmed = makeRoute("R", "Dallas", "vmess", "working");
  confirmed->ConfirmedMs = 120;
  auto later = makeRoute("R", "Zurich", "ss", "working");
  later->ConfirmedMs = 80;

  setList({makeRoute("R", "Old", "ss")});
  setFound({reported, confirmed, later});
  findAndConnect();
  EXPECT_EQ(seen([](auto& w) { return w.stateDuringSearch; }),
            std::vector<std::string>{"searching"});
  EXPECT_EQ(list(), (std::vector<RouteRef>{reported, confirmed, later}));
  EXPECT_EQ(seen([](auto& w) { return w.connected; }),
            std::vector<std::string>{"R|Dallas|vmess"});
  EXPECT_EQ(seen([](auto& w) { return w.verifies; }), 0);  // no live check

  // Only reported routes: the list is replaced, nothing connects.
  flowDependencies().disconnect(false);
  setFound({reported});
  findAndConnect();
  EXPECT_EQ(list(), std::vector<RouteRef>{reported});
  EXPECT_EQ(seen([](auto& w) { return w.connected.size(); }), 1u);
  EXPECT_EQ(log().front().substr(10), "No working route right now. Try again in a minute.");
  EXPECT_EQ(connStateNow(), "idle");

  // An empty result replaces the list too, and the state ends idle.
  setFound({});
  findAndConnect();
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(connStateNow(), "idle");
}

// "Cancel connecting": the disconnect action stops an attempt under way.
TEST_F(FlowsTest, CancelWhileSearchingLetsTheSearchFinishButConnectsNothing) {
  auto gate = std::make_shared<Gate>();
  auto found = makeRoute("R", "Dallas", "ss", "working");
  {
    std::lock_guard guard(fakes.world().lock);
    fakes.world().searchGate = gate;
    fakes.world().found = {found};
  }
  std::atomic<bool> done{false};
  go([&] {
    v2connect(json{{"t", "auto"}});
    done = true;
  });
  ASSERT_TRUE(gate->someoneWaiting());
  EXPECT_EQ(v2state()["conn"], "ing");

  disconnectAction(json::object());
  // The page's connect control goes idle at once; the search goes on.
  json doc = v2state();
  EXPECT_EQ(doc["conn"], "off");
  EXPECT_EQ(doc["phase"], "Testing routes");
  EXPECT_FALSE(done.load());

  gate->open();
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(list(), std::vector<RouteRef>{found});  // published all the same
  EXPECT_TRUE(seen([](auto& w) { return w.connected.empty(); }));
  EXPECT_EQ(connStateNow(), "idle");
  EXPECT_EQ(failure(), (std::pair<std::string, std::string>{"", ""}));
  doc = v2state();
  EXPECT_EQ(doc["conn"], "off");
  EXPECT_EQ(doc["refreshing"], false);
  EXPECT_FALSE(doc.contains("phase"));
}

TEST_F(FlowsTest, ConnectionThatComesUpAfterACancelIsTakenDownAgain) {
  struct Case {
    const char* name;
    bool atConnect;  // else during the live check
  };
  for (const Case c : {Case{"cancel while the core starts", true},
                       Case{"cancel during the live check", false}}) {
    SCOPED_TRACE(c.name);
    auto route = makeRoute("R", "Dallas", "ss", "untested", true, true);
    setList({route});
    auto gate = std::make_shared<Gate>();
    {
      std::lock_guard guard(fakes.world().lock);
      (c.atConnect ? fakes.world().connectGate : fakes.world().verifyGate) = gate;
      fakes.world().disconnects.clear();
      fakes.world().verifies = 0;
    }
    std::atomic<bool> done{false};
    go([&] {
      v2connect(json{{"t", "auto"}});
      done = true;
    });
    ASSERT_TRUE(gate->someoneWaiting());
    disconnectAction(json::object());
    gate->open();
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_EQ(connStateNow(), "idle");
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(activeRoute, nullptr);
      EXPECT_EQ(route->Result, "untested");  // neither working nor failed
    }
    EXPECT_EQ(failure(), (std::pair<std::string, std::string>{"", ""}));
    if (c.atConnect) {
      // The action's own disconnect, then the flow's, without a log line.
      EXPECT_EQ(seen([](auto& w) { return w.disconnects; }), (std::vector<bool>{true, false}));
      EXPECT_EQ(seen([](auto& w) { return w.verifies; }), 0);
    }
    for (const std::string& line : log())
      EXPECT_EQ(line.find("Route did not work"), std::string::npos) << line;
    std::lock_guard guard(fakes.world().lock);
    fakes.world().connectGate.reset();
    fakes.world().verifyGate.reset();
  }
}

TEST_F(FlowsTest, LaterAttemptsAreNotCancelledByAnEarlierDisconnect) {
  auto route = makeRoute("R", "Dallas", "ss", "working");
  setList({route});
  disconnectAction(json::object());
  v2connect(json{{"t", "auto"}});
  EXPECT_EQ(connStateNow(), "connected");
  std::lock_guard lock(mu);
  EXPECT_EQ(activeRoute, route);
}

}  // namespace
}  // namespace quorrel
