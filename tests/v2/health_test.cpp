// The health watch against fake connections: when it checks, what two
// failures lead to (a switch, a wait for the network, a failure), and what
// makes it check at once. The fakes keep the shared state as the real
// connect, switch and disconnect do, each live connection with a process of
// its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/state.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/system_events.h"
#include "routes/route_names.h"
#include "support/proc_scan.h"
#include "support/temp_dir.h"
#include "support/timings_override.h"
#include "support/waiting.h"
#include "v2/flow_dependencies.h"
#include "v2/flows.h"
#include "v2/health.h"
#include "v2/v2_fakes.h"

namespace quorrel {
namespace {

using namespace std::chrono_literals;
using test::eventually;

RouteRef route(const std::string& relay, const std::string& exit, const std::string& method) {
  auto r = std::make_shared<Route>();
  r->Via = relay;
  r->ViaHost = relay == "direct" ? "" : relay + ".relay.test";
  r->Exit = exit;
  r->Method = method;
  r->Port = 443;
  r->ExitCfg = {{"name", exit}, {"server", exit + ".exit.test"}};
  r->Result = "working";
  return r;
}

std::string id(const RouteRef& r) { return routeID(*r); }

// What the log and the page say of an automatic switch (without a server
// list an exit's country reads as its name).
std::string moveLine(const RouteRef& from, const RouteRef& to) {
  if (from->Exit != to->Exit) return from->Exit + " stopped answering; now using " + to->Exit + " (" + to->Exit + ").";
  return Title(*from) + " stopped answering; now using " + Title(*to) + " (" + to->Exit + ").";
}

bool flag(const bool& shared) {
  std::lock_guard state(mu);
  return shared;
}

std::vector<std::string> messages() {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  for (auto it = logLines.rbegin(); it != logLines.rend(); ++it) out.push_back(it->substr(10));
  return out;
}

class HealthWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    timing->healthPeriod = 100ms;
    timing->outageRecheck = 50ms;
    timing->healthBusyRecheck = 20ms;
    timing->healthMinGap = 10ms;
    HealthSteps& steps = healthSteps();
    steps.check = [this] {
      std::string live;
      {
        std::lock_guard state(mu);
        live = activeRoute ? routeID(*activeRoute) : "";
      }
      std::shared_ptr<test::Gate> gate;
      {
        std::lock_guard guard(lock);
        if (live == checkGateRoute) gate = checkGate;
      }
      if (gate) gate->pass();
      std::lock_guard guard(lock);
      checked.push_back(live);
      const int seen = ++checksOf[live];
      return network && !broken.count(live) && !(diesOnceUsed && seen > 1);
    };
    steps.networkUp = [this](const std::vector<RouteRef>& probed) {
      std::lock_guard guard(lock);
      pinged.push_back(probed.size());
      return network;
    };
    steps.wallClock = [this] { return std::chrono::system_clock::now() + clockAhead.load(); };
    steps.awakeClock = [this] { return platform::awakeTime() + awakeAhead.load(); };
    steps.localAddresses = [this] {
      std::lock_guard guard(lock);
      return addresses;
    };
    FlowDependencies& flows = flowDependencies();
    flows.connect = [this](RouteRef r) {
      {
        std::lock_guard state(mu);
        connState = "connecting";
      }
      auto core = startCore();
      std::lock_guard state(mu);
      xrayProc = core;
      activeRoute = r;
      connState = "connected";
    };
    flows.switchRoute = [this](RouteRef r) {
      {
        std::lock_guard guard(lock);
        switchedTo.push_back(id(r));
      }
      auto core = startCore();
      std::lock_guard state(mu);
      if (connState != "connected") return false;
      xrayProc = core;
      activeRoute = r;
      return true;
    };
    flows.disconnect = [this](bool) {
      {
        std::lock_guard guard(lock);
        ++disconnects;
      }
      std::lock_guard state(mu);
      xrayProc.reset();
      activeRoute.reset();
      connState = "idle";
    };
    flows.lose = [this] {
      {
        std::lock_guard guard(lock);
        ++losses;
      }
      std::lock_guard state(mu);
      xrayProc.reset();
      activeRoute.reset();
      connState = "idle";
    };
    flows.verify = [this] {
      std::shared_ptr<test::Gate> gate;
      {
        std::lock_guard guard(lock);
        gate = verifyGate;
      }
      if (gate) gate->pass();
      std::lock_guard guard(lock);
      std::lock_guard state(mu);
      return network && activeRoute && !broken.count(routeID(*activeRoute));
    };
  }

  void TearDown() override {
    stopWatch();
    flowDependencies() = realFlowDependencies();
    healthSteps() = realHealthSteps();
    resetSharedState();
    std::lock_guard guard(lock);
    for (auto& core : cores) {
      core->kill();
      core->wait();
    }
  }

  std::shared_ptr<Process> startCore() {
    auto core = spawnProcess({std::string(QUORREL_TEST_PROGRAM_DIR) + "/fake_xray_stays_up", {}});
    std::lock_guard guard(lock);
    cores.push_back(core);
    return core;
  }

  // Publishes the routes and makes `live` the connection for `sel`.
  void connected(const std::vector<RouteRef>& routes, const RouteRef& live,
                 const json& sel = json{{"t", "auto"}}) {
    auto core = startCore();
    std::lock_guard state(mu);
    routeList = routes;
    selection = sel;
    xrayProc = core;
    activeRoute = live;
    connState = "connected";
  }

  void startWatch() { watch = std::thread(runHealthWatch); }
  void stopWatch() {
    if (!watch.joinable()) return;
    stopHealthWatch();
    watch.join();
  }

  template <typename F>
  auto read(F f) {
    std::lock_guard guard(lock);
    return f();
  }
  size_t checks() {
    return read([&] { return checked.size(); });
  }
  static RouteRef live() {
    std::lock_guard state(mu);
    return activeRoute;
  }
  static std::string state() {
    std::lock_guard state(mu);
    return connState;
  }

  test::TempHome home;
  test::TimingsOverride timing;
  std::mutex lock;
  std::set<std::string> broken;  // routes that neither check nor verify
  bool diesOnceUsed = false;     // a route passes its first check only
  std::map<std::string, int> checksOf;
  bool network = true;
  std::vector<std::string> addresses = {"en0 192.168.1.20"};
  std::atomic<std::chrono::system_clock::duration> clockAhead{{}};
  std::atomic<std::chrono::nanoseconds> awakeAhead{{}};
  std::shared_ptr<test::Gate> verifyGate;
  // Holds the checks of one route (the one a failover switched to).
  std::shared_ptr<test::Gate> checkGate;
  std::string checkGateRoute;
  std::vector<std::string> checked;  // the live route at each check
  std::vector<size_t> pinged;        // routes probed per network test
  std::vector<std::string> switchedTo;
  int disconnects = 0;
  int losses = 0;
  std::vector<std::shared_ptr<Process>> cores;
  std::thread watch;
};

TEST_F(HealthWatch, AHealthyRouteIsCheckedEveryPeriodAndKept) {
  auto a = route("R1", "E1", "vless"), b = route("R2", "E2", "vless");
  connected({a, b}, a);
  startWatch();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return checks() >= 3; }));
  // Not before the first period, and one check per period, not a burst.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_EQ(live(), a);
  EXPECT_TRUE(read([&] { return switchedTo.empty() && losses == 0; }));
  EXPECT_TRUE(messages().empty());
  EXPECT_FALSE(flag(reconnecting));
}

// One failed check while the network answers is enough: the page is told at
// once that the connection is being moved, until the new route carries, and
// then where it went.
TEST_F(HealthWatch, AFailedCheckShowsReconnectingUntilTheMoveIsDoneAndTold) {
  auto a = route("R1", "E1", "vless"), b = route("R2", "E2", "vless");
  connected({a, b}, a);
  broken = {id(a)};
  checkGate = std::make_shared<test::Gate>();
  checkGateRoute = id(b);
  startWatch();
  ASSERT_TRUE(checkGate->someoneWaiting());
  EXPECT_TRUE(flag(reconnecting)) << "a switch under way was not shown";
  EXPECT_EQ(state(), "connected");
  {
    std::lock_guard state(mu);
    EXPECT_TRUE(lastMove.is_null());
  }
  checkGate->open();
  ASSERT_TRUE(eventually([&] { return !flag(reconnecting); }));
  EXPECT_EQ(read([&] { return std::count(checked.begin(), checked.end(), id(a)); }), 1)
      << "a second opinion was waited for while the network answered";
  std::lock_guard state(mu);
  EXPECT_EQ(activeRoute, b);
  EXPECT_EQ(str(lastMove, "msg"), moveLine(a, b));
  EXPECT_GT(num(lastMove, "at"), 0);
  // The check it passed shows as its time on the page, not "—".
  EXPECT_GT(b->ConfirmedMs, 0);
}

TEST_F(HealthWatch, ADeadRouteIsLeftForTheNextOneLeastLikelyToShareItsFault) {
  // The failed route goes through relay R1 to exit E1.
  struct Case {
    const char* name;
    std::vector<std::string> others;  // "relay exit method", in list order
    std::string expected;
  };
  const Case cases[] = {
      {"neither exit nor relay shared wins",
       {"R1 E1 trojan", "R2 E1 vless", "R1 E2 vless", "R2 E2 vless"}, "R2|E2|vless"},
      {"another exit beats another relay",
       {"R1 E1 trojan", "R2 E1 vless", "R1 E2 vless"}, "R1|E2|vless"},
      {"another relay beats the same relay and exit", {"R1 E1 trojan", "R2 E1 vless"}, "R2|E1|vless"},
      {"the same relay and exit as the last resort", {"R1 E1 trojan"}, "R1|E1|trojan"},
      {"a direct route shares no relay", {"R1 E2 trojan", "direct E2 vless"}, "direct|E2|vless"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetSharedState();
    {
      std::lock_guard guard(lock);
      checked.clear();
      switchedTo.clear();
    }
    auto a = route("R1", "E1", "vless");
    std::vector<RouteRef> routes = {a};
    for (const auto& given : c.others) {
      std::string relay = given.substr(0, given.find(' '));
      std::string rest = given.substr(given.find(' ') + 1);
      routes.push_back(route(relay, rest.substr(0, rest.find(' ')), rest.substr(rest.find(' ') + 1)));
    }
    broken = {id(a)};
    connected(routes, a);
    std::atomic<bool> leftConnected{false};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling) {
        if (state() != "connected") leftConnected = true;
        std::this_thread::sleep_for(1ms);
      }
    });
    startWatch();
    bool switched = eventually([&] { return live() != a; });
    sampling = false;
    sampler.join();
    stopWatch();
    ASSERT_TRUE(switched);
    ASSERT_TRUE(live());
    EXPECT_EQ(id(live()), c.expected);
    EXPECT_FALSE(leftConnected);
    EXPECT_EQ(read([&] { return switchedTo; }), std::vector<std::string>{c.expected});
    // One failed check of the dead route, with the network answering.
    EXPECT_EQ(read([&] { return std::count(checked.begin(), checked.end(), id(a)); }), 1);
    EXPECT_EQ(messages(), std::vector<std::string>{moveLine(a, live())});
    std::lock_guard state(mu);
    EXPECT_EQ(a->Result, "failed");
    EXPECT_EQ(activeRoute->Result, "working");
    EXPECT_TRUE(failMessage.empty());
  }
}

TEST_F(HealthWatch, ARouteThatFailsItsLiveCheckIsPassedOverForTheNext) {
  auto a = route("R1", "E1", "vless"), b = route("R2", "E2", "vless"), c = route("R3", "E3", "vless");
  connected({a, b, c}, a);
  broken = {id(a), id(b)};
  startWatch();
  // The switch is said just after it is made, outside the lock.
  ASSERT_TRUE(eventually([&] { return live() == c && !messages().empty(); }));
  EXPECT_EQ(read([&] { return switchedTo; }), (std::vector<std::string>{id(b), id(c)}));
  EXPECT_EQ(messages(), std::vector<std::string>{moveLine(a, c)});
  std::lock_guard state(mu);
  EXPECT_EQ(b->Result, "failed");
}

TEST_F(HealthWatch, AConnectDuringAFailoverTakesTheConnectionOver) {
  // The user's connect replaces the core while the failover's live check of
  // its new route runs: whatever that check says, the failover leaves the
  // connection alone (no switch line, no failure, no further switch).
  for (bool newRouteWorks : {true, false}) {
    SCOPED_TRACE(newRouteWorks ? "switched route answers" : "switched route dead");
    resetSharedState();
    auto a = route("R1", "E1", "vless"), b = route("R2", "E2", "vless"),
         c = route("R3", "E3", "vless"), d = route("R4", "E4", "vless");
    {
      std::lock_guard guard(lock);
      switchedTo.clear();
      disconnects = 0;
      broken = {id(a)};
      if (!newRouteWorks) broken.insert(id(b));
      checkGate = std::make_shared<test::Gate>();
      checkGateRoute = id(b);
    }
    connected({a, b, c, d}, a);
    startWatch();
    ASSERT_TRUE(checkGate->someoneWaiting());
    flowDependencies().connect(c);
    checkGate->open();
    std::this_thread::sleep_for(300ms);
    stopWatch();
    EXPECT_EQ(live(), c);
    EXPECT_EQ(state(), "connected");
    EXPECT_EQ(read([&] { return switchedTo; }), std::vector<std::string>{id(b)});
    EXPECT_EQ(read([&] { return disconnects + losses; }), 0);
    EXPECT_TRUE(messages().empty());
    std::lock_guard state(mu);
    EXPECT_TRUE(failMessage.empty());
  }
}

TEST_F(HealthWatch, NoNetworkMeansWaitingWithoutASwitch) {
  // When the network returns, the route is checked once more: an answer
  // keeps it; none makes it fail over after all.
  for (bool routeRecovers : {true, false}) {
    SCOPED_TRACE(routeRecovers ? "route answers again" : "route still dead");
    resetSharedState();
    auto a = route("R1", "E1", "vless"), b = route("R2", "E2", "vless");
    {
      std::lock_guard guard(lock);
      network = false;
      checked.clear();
      switchedTo.clear();
      pinged.clear();
      broken.clear();
    }
    connected({a, b}, a);
    startWatch();
    // Several rechecks of the network pass without a switch or a second line.
    ASSERT_TRUE(eventually([&] { return read([&] { return pinged.size(); }) >= 4; }));
    EXPECT_EQ(messages(), std::vector<std::string>{"Network unavailable; waiting for it to come back."});
    EXPECT_EQ(live(), a);
    EXPECT_EQ(state(), "connected");
    EXPECT_TRUE(flag(offline));
    EXPECT_FALSE(flag(reconnecting));
    // The live route and one through another first hop were probed.
    EXPECT_EQ(read([&] { return pinged.front(); }), 2u);
    size_t before = checks();
    {
      std::lock_guard guard(lock);
      if (!routeRecovers) broken = {id(a)};
      network = true;
    }
    ASSERT_TRUE(eventually([&] { return checks() >= before + 2; }));
    if (routeRecovers) {
      EXPECT_EQ(live(), a);
      EXPECT_TRUE(read([&] { return switchedTo.empty(); }));
    } else {
      ASSERT_TRUE(eventually([&] { return live() == b; }));
      // Only the one check after the outage, not two more.
      EXPECT_EQ(read([&] { return std::count(checked.begin(), checked.end(), id(a)); }), 2);
    }
    EXPECT_TRUE(eventually([&] { return !flag(offline); }));
    auto log = messages();
    EXPECT_EQ(std::count(log.begin(), log.end(), "Network unavailable; waiting for it to come back."), 1);
    stopWatch();
  }
}

// The network that goes while routes are tried is no reason to try them
// all: the watch waits for it, says so, and tries nothing more.
TEST_F(HealthWatch, ANetworkLostDuringTheSwitchIsWaitedFor) {
  auto a = route("R1", "E1", "vless"), b = route("R2", "E2", "vless"), c = route("R3", "E3", "vless");
  connected({a, b, c}, a);
  broken = {id(a)};
  checkGate = std::make_shared<test::Gate>();
  checkGateRoute = id(b);
  startWatch();
  ASSERT_TRUE(checkGate->someoneWaiting());
  {
    std::lock_guard guard(lock);
    network = false;
  }
  checkGate->open();
  ASSERT_TRUE(eventually([&] { return flag(offline); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(read([&] { return switchedTo; }), std::vector<std::string>{id(b)})
      << "routes were worked through while the network was gone";
  EXPECT_EQ(state(), "connected");
  EXPECT_EQ(read([&] { return losses; }), 0);
  EXPECT_EQ(messages(), std::vector<std::string>{"Network unavailable; waiting for it to come back."});
  {
    std::lock_guard guard(lock);
    network = true;
  }
  EXPECT_TRUE(eventually([&] { return !flag(offline); }));
  EXPECT_EQ(live(), b);
}

TEST_F(HealthWatch, AFixedRouteIsNeverTradedForAnother) {
  auto a = route("R1", "E1", "vless"), b = route("R2", "E2", "vless");
  connected({a, b}, a, json{{"t", "route"}, {"id", id(a)}});
  broken = {id(a)};
  startWatch();
  ASSERT_TRUE(eventually([&] { return state() == "idle"; }));
  EXPECT_TRUE(read([&] { return switchedTo.empty(); }));
  EXPECT_EQ(read([&] { return losses; }), 1);
  std::lock_guard state(mu);
  EXPECT_EQ(failMessage, "The route you chose stopped answering");
  EXPECT_EQ(failRoute, id(a));
  EXPECT_EQ(a->Result, "failed");
}

// Three automatic switches in the window, then the watch stops and says so
// truthfully; the user's own connect starts the count afresh.
TEST_F(HealthWatch, TheFourthFailureWithinTheWindowEndsTheConnectionUntilTheUserConnects) {
  const std::string why = "Routes keep failing; stopped trying. Connect to try again.";
  std::vector<RouteRef> routes;
  for (const char* exit : {"E1", "E2", "E3", "E4", "E5", "E6", "E7", "E8", "E9"})
    routes.push_back(route("R1", exit, "vless"));
  connected(routes, routes[0]);
  diesOnceUsed = true;  // every route passes the check after its switch, then dies
  startWatch();
  ASSERT_TRUE(eventually([&] { return state() == "idle"; }));
  EXPECT_EQ(read([&] { return switchedTo; }),
            (std::vector<std::string>{id(routes[1]), id(routes[2]), id(routes[3])}));
  EXPECT_EQ(read([&] { return losses; }), 1);
  auto log = messages();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log.back(), why + " Your traffic is not protected until you connect again.");
  {
    std::lock_guard state(mu);
    EXPECT_EQ(failMessage, why);
    EXPECT_EQ(failRoute, id(routes[3]));
  }

  v2connect(json{{"t", "auto"}});
  ASSERT_EQ(live(), routes[4]);
  ASSERT_TRUE(eventually([&] { return state() == "idle"; }));
  EXPECT_EQ(read([&] { return switchedTo; }),
            (std::vector<std::string>{id(routes[1]), id(routes[2]), id(routes[3]), id(routes[5]),
                                      id(routes[6]), id(routes[7])}))
      << "the user's connect did not start the count of switches afresh";
}

TEST_F(HealthWatch, NoWorkingRouteLeftEndsTheConnectionWithTheFailure) {
  auto a = route("R1", "E1", "vless"), b = route("R2", "E2", "vless");
  connected({a, b}, a);
  broken = {id(a), id(b)};
  startWatch();
  ASSERT_TRUE(eventually([&] { return state() == "idle"; }));
  EXPECT_EQ(read([&] { return switchedTo; }), std::vector<std::string>{id(b)});
  EXPECT_EQ(read([&] { return losses; }), 1);
  std::lock_guard state(mu);
  EXPECT_EQ(failMessage, "No working route right now");
  EXPECT_EQ(failRoute, id(a));
  EXPECT_TRUE(failNext.empty());
}

// A selection that names a country stays in it while it has a working exit;
// an exit found dead (through two first hops) has its other routes skipped;
// with no working exit left the country is named, the next one offered, and
// the connection is not moved abroad.
TEST_F(HealthWatch, AChosenCountryIsNeverLeftSilently) {
  // An exit the server list does not name has its name as its country:
  // "Lyon" is "LY", "Oslo" "OS".
  auto live = route("R1", "Lyon", "vless"), viaR2 = route("R2", "Lyon", "vless"),
       viaR1 = route("R1", "Lyon", "trojan"), direct = route("direct", "Lyon", "ss"),
       abroad = route("R1", "Oslo", "vless");
  connected({abroad, live, viaR2, viaR1, direct}, live, json{{"t", "loc"}, {"id", "LY"}});
  broken = {id(live), id(viaR2), id(viaR1), id(direct)};
  startWatch();
  ASSERT_TRUE(eventually([&] { return state() == "idle"; }));
  EXPECT_EQ(read([&] { return switchedTo; }), std::vector<std::string>{id(viaR2)})
      << "routes of an exit already found dead were tried, or the country was left";
  EXPECT_EQ(read([&] { return losses; }), 1);
  std::lock_guard state(mu);
  EXPECT_EQ(failMessage, "Lyon has no working server right now. Try Oslo.");
  EXPECT_EQ(failNext, "OS");
  EXPECT_TRUE(lastMove.is_null());
}

// Every trigger (the tunnel's use, the system's notices, the core's reports,
// a press) goes through one rate limit; an idle tunnel sets off nothing.
TEST_F(HealthWatch, UseCallsForChecksThroughOneRateLimit) {
  timing->healthPeriod = std::chrono::hours(1);
  timing->healthMinGap = 200ms;
  auto a = route("R1", "E1", "vless"), b = route("R2", "E2", "vless");
  connected({a, b}, a);
  startWatch();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(checks(), 0u) << "checked while nothing used the tunnel";
  noteTunnelUse(b);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(checks(), 0u) << "use of a route that is not live counted";

  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 1s) {
    noteTunnelUse(a);
    checkHealthNow();
    noteOutboundFailure(a);
    std::this_thread::sleep_for(1ms);
  }
  const size_t made = checks();
  EXPECT_GE(made, 3u) << "use of the tunnel did not call for checks";
  EXPECT_LE(made, 6u) << "triggers went past the rate limit";
}

// The system's notices as a test posts them.
class StandInEvents final : public platform::SystemEvents {
 public:
  std::optional<platform::SystemEvent> next() override {
    std::unique_lock guard(lock_);
    posted_.wait(guard, [&] { return closed_ || !queue_.empty(); });
    if (closed_) return std::nullopt;
    auto event = queue_.front();
    queue_.pop_front();
    return event;
  }
  void close() override {
    std::lock_guard guard(lock_);
    closed_ = true;
    posted_.notify_all();
  }
  void post(platform::SystemEvent event) {
    std::lock_guard guard(lock_);
    queue_.push_back(event);
    posted_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable posted_;
  std::deque<platform::SystemEvent> queue_;
  bool closed_ = false;
};

TEST_F(HealthWatch, AWakeOrANewNetworkAddressCallsForACheckAtOnce) {
  using platform::SystemEvent;
  struct Case {
    const char* name;
    std::optional<SystemEvent> notice;
    std::chrono::seconds clockStep;
    std::chrono::seconds awakeStep;  // how far the awake time moved with it
    const char* newAddress;  // "" : none
    bool asked;              // checkHealthNow
    bool checksAtOnce;
  };
  const Case cases[] = {
      {"a wake: the wall clock 60 s ahead", SystemEvent::powerOrClock, 60s, 0s, "", false, true},
      {"the clock set 10 s ahead", SystemEvent::powerOrClock, 10s, 0s, "", false, false},
      {"60 s awake between two notices", SystemEvent::powerOrClock, 60s, 60s, "", false, false},
      {"a sleep without a notice yet", std::nullopt, 60s, 0s, "", false, false},
      {"another address", SystemEvent::networkChanged, 0s, 0s, "en0 10.1.2.3", false, true},
      {"a network notice, same addresses", SystemEvent::networkChanged, 0s, 0s, "", false, false},
      {"another address without a notice", std::nullopt, 0s, 0s, "en0 10.9.9.9", false, false},
      {"asked for", std::nullopt, 0s, 0s, "", true, true},
  };
  timing->healthPeriod = std::chrono::hours(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = route("R1", "E1", "vless");
    connected({a}, a);
    StandInEvents events;
    std::thread following([&] { followSystemEvents(events); });
    startWatch();
    std::this_thread::sleep_for(100ms);  // the watch has seen the connection
    EXPECT_EQ(checks(), 0u);
    clockAhead = clockAhead.load() + c.clockStep;
    awakeAhead = awakeAhead.load() + c.awakeStep;
    if (*c.newAddress) {
      std::lock_guard guard(lock);
      addresses = {c.newAddress};
    }
    if (c.notice) events.post(*c.notice);
    if (c.asked) checkHealthNow();
    if (c.checksAtOnce) {
      EXPECT_TRUE(eventually([&] { return checks() == 1; }, 1s));
    } else {
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(checks(), 0u);
    }
    events.close();
    following.join();
    stopWatch();
    std::lock_guard guard(lock);
    checked.clear();
  }
}

// No timer without a duty: while nothing is connected the watch sleeps until
// the state changes, and a connect wakes it to its period.
TEST_F(HealthWatch, SleepsWhileNothingIsConnected) {
  startWatch();
  std::this_thread::sleep_for(100ms);
  const long before = test::processWakeUps();
  std::this_thread::sleep_for(1s);
  // The test's own sleep and the reading of the counts wake a few.
  EXPECT_LE(test::processWakeUps() - before, 4) << "the idle watch ran on a timer";
  EXPECT_EQ(checks(), 0u);

  auto a = route("R1", "E1", "vless");
  connected({a}, a);
  EXPECT_TRUE(eventually([&] { return checks() >= 1; }, 2s));
}

// A connection that replaced another is checked one period after it came,
// not one period after the watch next looked.
TEST_F(HealthWatch, ANewConnectionIsCheckedOnePeriodAfterItCame) {
  timing->healthPeriod = 1s;
  auto a = route("R1", "E1", "vless"), b = route("R2", "E2", "vless");
  connected({a, b}, a);
  startWatch();
  std::this_thread::sleep_for(100ms);
  connected({a, b}, b);
  const auto replaced = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return checks() >= 1; }, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - replaced, 1500ms)
      << "the check waited for the period of the connection before";
  EXPECT_EQ(read([&] { return checked.front(); }), id(b));
}

TEST_F(HealthWatch, NeverChecksDuringAConnectOrAfterADisconnect) {
  auto a = route("R1", "E1", "vless");
  {
    std::lock_guard state(mu);
    routeList = {a};
  }
  verifyGate = std::make_shared<test::Gate>();
  startWatch();
  std::thread connecting([] { v2connect(json{{"t", "auto"}}); });
  ASSERT_TRUE(verifyGate->someoneWaiting());
  // Connected, its live check still under way: several periods pass unchecked.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(state(), "connected");
  EXPECT_EQ(checks(), 0u);
  verifyGate->open();
  connecting.join();
  ASSERT_TRUE(eventually([&] { return checks() >= 1; }));

  flowDependencies().disconnect(true);
  size_t after = checks();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(checks(), after);
}

// The core's own reports of connections it could not carry: a few of the
// live route's set off a check at once, long before the period, and one
// failed check then switches; reports of another route, or too few, do not.
class CoreReports : public HealthWatch {
 protected:
  // Connected on the first route with the second to switch to, the period
  // out of the way, and three reports within `window` making a run.
  std::pair<RouteRef, RouteRef> watching(std::chrono::milliseconds window) {
    timing->healthPeriod = 60s;
    timing->coreFailureWindow = window;
    timing->coreFailuresForCheck = 3;
    auto a = route("R1", "E1", "vless"), b = route("R2", "E2", "vless");
    connected({a, b}, a);
    startWatch();
    // The watch has taken the connection, whose own check counts as the
    // last one for the rate limit: reports within healthMinGap of that
    // moment are covered by it, and a run sent just then would set off
    // nothing (by design), so the tests' reports come well after it.
    std::this_thread::sleep_for(100ms);
    return {a, b};
  }
};

TEST_F(CoreReports, TheLiveRoutesSetOffACheckAtOnce) {
  auto [a, b] = watching(10s);

  // Too few, and any number about a route that is not the live one.
  noteOutboundFailure(a);
  noteOutboundFailure(a);
  for (int n = 0; n < 5; ++n) noteOutboundFailure(b);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(checks(), 0u) << "checked without enough reports of the live route";

  // The third report of the live route: a check at once, and as the core
  // already reported failures, its failure alone is the second opinion.
  broken.insert(id(a));
  const auto reported = std::chrono::steady_clock::now();
  noteOutboundFailure(a);
  ASSERT_TRUE(eventually([&] { return live() == b; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - reported, 5s);
  EXPECT_EQ(read([&] { return checked; }), (std::vector<std::string>{id(a), id(b)}))
      << "one check of the reported route, then the switch and its own check";
  EXPECT_EQ(read([&] { return switchedTo; }), (std::vector<std::string>{id(b)}));
}

TEST_F(CoreReports, OnlyCountInARunWithoutAPassedCheck) {
  auto [a, b] = watching(200ms);
  // Three reports make a check that passes: the route stays, and the count
  // starts afresh.
  for (int n = 0; n < 3; ++n) noteOutboundFailure(a);
  ASSERT_TRUE(eventually([&] { return checks() == 1; }));
  for (int n = 0; n < 2; ++n) noteOutboundFailure(a);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(checks(), 1u);
  EXPECT_EQ(live(), a);

  // Reports spread wider than the window are no run either.
  std::this_thread::sleep_for(300ms);
  for (int n = 0; n < 3; ++n) {
    noteOutboundFailure(a);
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(checks(), 1u);
}

}  // namespace
}  // namespace quorrel
