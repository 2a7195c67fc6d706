#include "v2/health.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "connection/traffic_block.h"
#include "core/log.h"
#include "core/state.h"
#include "core/tasks.h"
#include "core/timings.h"
#include "net/proxied_get.h"
#include "net/tcp_ping.h"
#include "platform/platform.h"
#include "routes/countries.h"
#include "routes/route_names.h"
#include "v2/flow_dependencies.h"
#include "v2/flows.h"
#include "v2/retest.h"

namespace quorrel {

namespace {

using Clock = std::chrono::steady_clock;

// The watch's own signals; never held with `mu`. The watch waits for a
// change of the shared state, so whoever sets one nudges `mu` after it;
// only the pauses of an outage wait on watchWake, for a stop or a request.
std::mutex watchLock;
std::condition_variable watchWake;
bool stopRequested = false;
bool checkRequested = false;
// When the last check started: every trigger goes through one rate limit,
// timings().healthMinGap from that start.
Clock::time_point lastCheckStart;
// The live core's reports of connections it could not carry, for the route
// they were about.
std::deque<Clock::time_point> coreReports;
RouteRef reportedRoute;

// Asks for a check, unless one started within the rate limit's gap (a
// check under way or just done covers the ask). watchLock held.
bool askLocked(Clock::time_point now) {
  if (checkRequested || now - lastCheckStart < timings().healthMinGap) return false;
  checkRequested = true;
  return true;
}

// Waits `d` unless a stop or a request for a check comes first (a request
// is taken); false on a stop.
bool pause(std::chrono::milliseconds d) {
  std::unique_lock lock(watchLock);
  watchWake.wait_for(lock, d, [] { return stopRequested || checkRequested; });
  checkRequested = false;
  return !stopRequested;
}

bool stopping() {
  std::lock_guard lock(watchLock);
  return stopRequested;
}

// Sets the shared flags the page reads, only when they change (a write is a
// change of the state, which every poll would pay for).
void showFlags(bool reconnect, bool noNetwork) {
  {
    ReadingState reading;
    if (reconnecting == reconnect && offline == noNetwork) return;
  }
  std::lock_guard lock(mu);
  reconnecting = reconnect;
  offline = noNetwork;
}

// The connection a round of checks is about.
struct Live {
  uint64_t attempt = 0;
  RouteRef route;
  std::shared_ptr<Process> core;
  json selection;
};

std::shared_ptr<Process> liveCore() {
  // Asked at every turn of the watch: a read that must not count as a change.
  ReadingState reading;
  return connState == "connected" ? xrayProc : nullptr;
}

std::optional<Live> settledLive() {
  if (!connectionSettled()) return std::nullopt;
  uint64_t attempt = currentAttempt();
  std::lock_guard lock(mu);
  if (!xrayProc || !activeRoute) return std::nullopt;
  return Live{attempt, activeRoute, xrayProc, selection};
}

// Still the same connection, untouched by the user meanwhile.
bool unchanged(const Live& live) {
  if (currentAttempt() != live.attempt) return false;
  ReadingState reading;
  return connState == "connected" && xrayProc == live.core && activeRoute == live.route;
}

// One check of the live route when nothing else uses the connection: a
// retest holds off while it runs, and a check that overlapped a connect,
// disconnect or search counts for nothing. nullopt: not checked.
std::optional<bool> checkIfIdle(const Live& live) {
  auto retests = tryHoldRetests();
  if (!retests.owns_lock() || !connectionSettled() || !unchanged(live)) return std::nullopt;
  bool answered = healthSteps().check();
  if (!unchanged(live)) return std::nullopt;
  return answered;
}

bool sharesEntry(const Route& a, const Route& b) {
  return a.Via != "direct" && b.Via != "direct" && a.ViaHost == b.ViaHost;
}

// What a place is called in a sentence: the exit's name, or the whole route
// when the exit stays the same.
std::string placeOf(const Route& route, const Route& other) {
  return route.Exit != other.Exit ? route.Exit : Title(route);
}

int64_t epochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Watch {
 public:
  // One round: a check of the live route with the direct outage test beside
  // it; one failed check while the network answers is enough to act. False
  // when it could not check (the connection was busy or changed), so that
  // the caller tries again soon.
  bool round() {
    forgetOnNewConnect();
    auto live = settledLive();
    if (!live) return false;
    {
      std::lock_guard lock(watchLock);
      lastCheckStart = Clock::now();
    }
    const std::vector<RouteRef> probe = probeRoutes(live->route);
    std::optional<bool> answered;
    bool network = true;
    runTogether({[&] { answered = checkIfIdle(*live); },
                 [&] { network = healthSteps().networkUp(probe); }});
    if (!answered) return false;
    if (*answered) {
      // A connection carried: earlier reports are no longer a run of them.
      {
        std::lock_guard lock(watchLock);
        coreReports.clear();
      }
      showFlags(false, false);
      return true;
    }
    routeFailed(*live, network, probe);
    return true;
  }

 private:
  // The live route, and another whose first hop differs, for telling a
  // dead route from a dead network.
  static std::vector<RouteRef> probeRoutes(const RouteRef& live) {
    std::vector<RouteRef> probe = {live};
    const std::string hop = firstHop(*live);
    ReadingState reading;
    for (const RouteRef& route : routeList) {
      if (firstHop(*route) != hop) {
        probe.push_back(route);
        break;
      }
    }
    return probe;
  }

  void routeFailed(const Live& live, bool network, const std::vector<RouteRef>& probe) {
    if (!network) {
      if (!waitForNetwork(live, probe)) return;
      // Back on the network: the route gets one more chance first.
      showFlags(true, false);
      auto again = checkIfIdle(live);
      if (!again || *again) {
        showFlags(false, false);
        return;
      }
    }
    showFlags(true, false);
    failover(live);
    showFlags(false, false);
  }

  // Shows "offline" and waits until one of `probe`'s first hops answers
  // again; false when the connection changed or the watch stops meanwhile.
  static bool waitForNetwork(const Live& live, const std::vector<RouteRef>& probe) {
    showFlags(false, true);
    logf("Network unavailable; waiting for it to come back.");
    do {
      if (!pause(timings().outageRecheck) || !unchanged(live)) {
        showFlags(false, false);
        return false;
      }
    } while (!healthSteps().networkUp(probe));
    return true;
  }

  // The user's own connect starts the count of automatic switches afresh
  // and forgets which routes failed.
  void forgetOnNewConnect() {
    const uint64_t asked = userConnects();
    if (asked == connectsSeen) return;
    connectsSeen = asked;
    switches.clear();
    failedAt.clear();
  }

  bool failedRecently(const std::string& id, Clock::time_point now) const {
    auto it = failedAt.find(id);
    return it != failedAt.end() && now - it->second < timings().failoverWindow;
  }

  void markFailed(const RouteRef& route) {
    failedAt[routeID(*route)] = Clock::now();
    std::lock_guard lock(mu);
    route->Result = "failed";
  }

  // The selection's routes in connect order without the failed one and
  // those that failed lately; first those sharing neither its exit nor its
  // entry relay, then those on another exit, then those through another
  // relay, then the rest.
  std::vector<RouteRef> candidates(const Live& live) const {
    const auto now = Clock::now();
    const Route& failed = *live.route;
    std::vector<RouteRef> tiers[4];
    for (const RouteRef& route : v2order(live.selection)) {
      if (route == live.route || failedRecently(routeID(*route), now)) continue;
      const bool otherExit = route->Exit != failed.Exit;
      const bool otherEntry = !sharesEntry(*route, failed);
      tiers[otherExit && otherEntry ? 0 : otherExit ? 1 : otherEntry ? 2 : 3].push_back(route);
    }
    std::vector<RouteRef> out;
    for (auto& tier : tiers) out.insert(out.end(), tier.begin(), tier.end());
    return out;
  }

  // An exit counts as dead for the rest of a round once routes through two
  // different first hops (or one direct route) failed to reach it: the
  // fault is then past every relay. Its other routes are not tried.
  struct DeadExits {
    std::map<std::string, std::set<std::string>> failedHops;
    void note(const Route& route) {
      failedHops[route.Exit].insert(route.Via == "direct" ? std::string("direct") : firstHop(route));
    }
    bool dead(const std::string& exit) const {
      auto it = failedHops.find(exit);
      return it != failedHops.end() && (it->second.size() >= 2 || it->second.contains("direct"));
    }
  };

  void failover(const Live& live) {
    const auto now = Clock::now();
    markFailed(live.route);
    while (!switches.empty() && now - switches.front() >= timings().failoverWindow) {
      switches.pop_front();
    }
    // A route the user chose is never traded for one they did not choose.
    if (str(live.selection, "t") == "route") {
      return giveUp(live, live.core, "The route you chose stopped answering");
    }
    if (static_cast<int>(switches.size()) >= timings().maxSwitches) {
      return giveUp(live, live.core, "Routes keep failing; stopped trying. Connect to try again.");
    }
    DeadExits dead;
    dead.note(*live.route);
    // The core the connection has while this failover owns it: a connect
    // the user starts meanwhile replaces it, and then the connection is
    // theirs.
    std::shared_ptr<Process> ours = live.core;
    for (const RouteRef& next : candidates(live)) {
      if (dead.dead(next->Exit)) continue;
      if (stopping() || !owned(live, ours)) return;
      const bool switched = switchFor(live.attempt, next);
      {
        std::lock_guard lock(mu);
        ours = xrayProc;
      }
      // The switched route must carry as the live one is checked: a dark
      // candidate is told within the first answer's time, not a full check's.
      const auto checkStart = Clock::now();
      if (switched && owned(live, ours) && healthSteps().check() && owned(live, ours)) {
        switches.push_back(Clock::now());
        moved(live, next, Clock::now() - checkStart);
        return;
      }
      if (!owned(live, ours)) return;
      if (const auto probe = probeRoutes(next); !healthSteps().networkUp(probe)) {
        // The network went while routes were tried, not the routes: wait
        // for it instead of working through every route, and let the next
        // round check the one in place then.
        (void)waitForNetwork(Live{live.attempt, next, ours, live.selection}, probe);
        return;
      }
      markFailed(next);
      dead.note(*next);
    }
    if (str(live.selection, "t") == "loc") return countryLost(live, ours);
    giveUp(live, ours, "No working route right now");
  }

  // Tells the move: the log, and the page (toast, announcement, hero).
  // The check it passed is its confirmation: the page shows its time.
  static void moved(const Live& live, const RouteRef& next, Clock::duration took) {
    const std::string country = exitCountry(next->Exit);
    const std::string text = placeOf(*live.route, *next) + " stopped answering; now using " +
                             placeOf(*next, *live.route) + " (" + country + ").";
    {
      std::lock_guard lock(mu);
      next->Result = "working";
      next->ConfirmedMs = std::max<double>(
          1, static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
      lastMove = json{{"msg", text}, {"at", epochMs()}};
    }
    logf("%s", text.c_str());
  }

  // A chosen country with no working exit left: said so, with the next
  // country that has a usable route offered, never a silent move.
  void countryLost(const Live& live, const std::shared_ptr<Process>& ours) {
    const std::string country = exitCountry(live.route->Exit);
    const std::string code = str(live.selection, "id");
    std::string nextCode, nextName;
    const auto now = Clock::now();
    for (const RouteRef& route : v2order(json{{"t", "auto"}})) {
      if (failedRecently(routeID(*route), now)) continue;
      const std::string name = exitCountry(route->Exit);
      if (codeOf(name) == code) continue;
      nextCode = codeOf(name);
      nextName = name;
      break;
    }
    std::string text = country + " has no working server right now.";
    if (!nextName.empty()) text += " Try " + nextName + ".";
    giveUp(live, ours, text, nextCode);
  }

  // Nobody but this failover changed the connection since it had `core`.
  static bool owned(const Live& live, const std::shared_ptr<Process>& core) {
    if (currentAttempt() != live.attempt) return false;
    ReadingState reading;
    return connState == "connected" && xrayProc == core;
  }

  void giveUp(const Live& live, const std::shared_ptr<Process>& ours, const std::string& why,
              const std::string& offered = "") {
    if (!owned(live, ours)) return;
    {
      // Recorded before the loss, so the page never shows it without why.
      std::lock_guard lock(mu);
      failRoute = routeID(*live.route);
      failMessage = why;
      failWhy.clear();
      failNext = offered;
    }
    flowDependencies().lose();
    bool blocked;
    {
      ReadingState reading;
      blocked = trafficBlocked;
    }
    std::string sentence = why;
    if (sentence.back() != '.') sentence += ".";
    logf("%s %s", sentence.c_str(), lossConsequence(blocked));
  }

  // Route id to when it last failed, and the automatic switches' times,
  // both since the user's last connect (connectsSeen).
  std::map<std::string, Clock::time_point> failedAt;
  std::deque<Clock::time_point> switches;
  uint64_t connectsSeen = 0;
};

}  // namespace

HealthSteps realHealthSteps() {
  HealthSteps steps;
  steps.check = [client = std::make_shared<CheckClient>()] {
    return client->check("http://127.0.0.1:" + std::to_string(httpPort.load()),
                         timings().healthCheckLimit, timings().healthFirstAnswer);
  };
  steps.networkUp = [](const std::vector<RouteRef>& routes) {
    // One plain connect to a first hop is all it takes: a machine that
    // reaches one has a network.
    for (const RouteRef& route : routes) {
      if (connectWithin(joinHostPort(firstHop(*route), route->Port), timings().outageProbe))
        return true;
    }
    return false;
  };
  steps.wallClock = [] { return std::chrono::system_clock::now(); };
  steps.awakeClock = [] { return platform::awakeTime(); };
  steps.localAddresses = [] { return platform::localAddresses(); };
  return steps;
}

HealthSteps& healthSteps() {
  static HealthSteps steps = realHealthSteps();
  return steps;
}

void runHealthWatch() {
  Watch watch;
  std::shared_ptr<Process> watched;
  Clock::time_point due;
  for (;;) {
    // Read first: whatever changes the state or the watch's signals from
    // here on ends the wait below at once.
    const uint64_t seen = mu.changes();
    bool now;  // a check is asked for
    Clock::time_point earliest;  // the rate limit's next opening
    {
      std::lock_guard lock(watchLock);
      if (std::exchange(stopRequested, false)) {
        // What was asked of this watch ends with it.
        checkRequested = false;
        coreReports.clear();
        return;
      }
      now = checkRequested;
      earliest = lastCheckStart + timings().healthMinGap;
    }
    std::shared_ptr<Process> core = liveCore();
    if (!core) {
      // Nothing to watch: no timer, only a change of the state (a connect)
      // or a stop ends the wait. A wake, a move or a report before the next
      // connect is moot.
      watched.reset();
      {
        std::lock_guard lock(watchLock);
        coreReports.clear();
        checkRequested = false;
      }
      showFlags(false, false);
      mu.waitForChange(seen);
      continue;
    }
    if (core != watched) {
      // A new connection (or a switch) was just checked by its own flow.
      watched = core;
      due = Clock::now() + timings().healthPeriod;
      // Its own flow's check counts as the last one for the rate limit; an
      // ask about it (use, a report of it) still stands.
      std::lock_guard lock(watchLock);
      lastCheckStart = Clock::now();
      continue;
    }
    const auto at = Clock::now();
    const Clock::time_point next = now ? std::max(earliest, at) : std::max(due, earliest);
    if (at >= next) {
      {
        std::lock_guard lock(watchLock);
        checkRequested = false;
      }
      if (watch.round()) {
        due = Clock::now() + timings().healthPeriod;
      } else {
        // Busy or changed: looked at again soon.
        due = Clock::now() + timings().healthBusyRecheck;
      }
      continue;
    }
    // Until the check is due, the connection changes (a disconnect, a
    // switch, another connect), or a check or stop is asked for.
    mu.waitForChange(seen, next);
  }
}

void followSystemEvents(platform::SystemEvents& events) {
  auto lastWall = healthSteps().wallClock();
  auto lastAwake = healthSteps().awakeClock();
  auto addresses = healthSteps().localAddresses();
  while (auto event = events.next()) {
    bool check;
    if (*event == platform::SystemEvent::networkChanged) {
      // Routes and lifetimes of addresses change often without a move.
      auto current = healthSteps().localAddresses();
      check = current != addresses;
      addresses = std::move(current);
    } else {
      // A sleep shows as the wall clock running ahead of the awake time.
      // Not the steady clock: on macOS it runs on while the machine sleeps.
      const auto wall = healthSteps().wallClock();
      const auto awake = healthSteps().awakeClock();
      check = (wall - lastWall) - (awake - lastAwake) > timings().clockJump;
      lastWall = wall;
      lastAwake = awake;
    }
    if (check) checkHealthNow();
  }
}

void stopHealthWatch() {
  {
    std::lock_guard lock(watchLock);
    stopRequested = true;
  }
  watchWake.notify_all();
  mu.nudge();
}

namespace {

// Whether `route` is the live connection's. A read, not a change.
bool isLive(const RouteRef& route) {
  ReadingState reading;
  return route && connState == "connected" && activeRoute == route;
}

}  // namespace

void noteOutboundFailure(const RouteRef& route) {
  if (!isLive(route)) return;
  const auto now = Clock::now();
  {
    std::lock_guard lock(watchLock);
    if (route != reportedRoute) {
      coreReports.clear();
      reportedRoute = route;
    }
    while (!coreReports.empty() && now - coreReports.front() > timings().coreFailureWindow)
      coreReports.pop_front();
    coreReports.push_back(now);
    if (static_cast<int>(coreReports.size()) < timings().coreFailuresForCheck) return;
    coreReports.clear();
    if (!askLocked(now)) return;
  }
  mu.nudge();
  watchWake.notify_all();
}

void noteTunnelUse(const RouteRef& route) {
  if (!isLive(route)) return;
  {
    std::lock_guard lock(watchLock);
    if (!askLocked(Clock::now())) return;
  }
  mu.nudge();
}

void checkHealthNow() {
  {
    std::lock_guard lock(watchLock);
    if (!askLocked(Clock::now())) return;
  }
  mu.nudge();
  watchWake.notify_all();
}

}  // namespace quorrel
