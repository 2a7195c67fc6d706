#include "v2/health.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/log.h"
#include "core/state.h"
#include "core/timings.h"
#include "net/proxied_get.h"
#include "net/tcp_ping.h"
#include "platform/platform.h"
#include "routes/route_names.h"
#include "v2/flow_dependencies.h"
#include "v2/flows.h"
#include "v2/retest.h"

namespace quorrel {

namespace {

using Clock = std::chrono::steady_clock;

// The watch's own signals; never held with `mu`. The watch waits for a
// change of the shared state, so whoever sets one nudges `mu` after it;
// only the pauses of an outage wait on watchWake, for a stop.
std::mutex watchLock;
std::condition_variable watchWake;
bool stopRequested = false;
bool checkRequested = false;
// The live core's reports of connections it could not carry, for the route
// they were about, and whether the check they set off is still to come.
std::deque<Clock::time_point> coreReports;
RouteRef reportedRoute;
bool reportedCheck = false;

// Waits `d` unless a stop comes first; false on a stop.
bool pause(std::chrono::milliseconds d) {
  std::unique_lock lock(watchLock);
  return !watchWake.wait_for(lock, d, [] { return stopRequested; });
}

bool stopping() {
  std::lock_guard lock(watchLock);
  return stopRequested;
}

// The connection a round of checks is about.
struct Live {
  uint64_t attempt = 0;
  RouteRef route;
  std::shared_ptr<Process> core;
  json selection;
};

std::shared_ptr<Process> liveCore() {
  // Asked at every tick of the watch: a read that must not count as a change.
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
  std::lock_guard lock(mu);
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

class Watch {
 public:
  // One round: a check, at once a second one after a failure, and what two
  // failures call for; after the core's own reports (`reported`), the first
  // failed check is the second opinion. False when it could not check (the
  // connection was busy or changed), so that the caller tries again soon.
  bool round(bool reported) {
    auto live = settledLive();
    if (!live) return false;
    auto first = checkIfIdle(*live);
    if (!first) return false;
    if (*first) {
      // A connection carried: earlier reports are no longer a run of them.
      std::lock_guard lock(watchLock);
      coreReports.clear();
      return true;
    }
    if (reported) {
      routeFailed(*live);
      return true;
    }
    auto second = checkIfIdle(*live);
    if (!second) return false;
    if (*second) return true;
    routeFailed(*live);
    return true;
  }

 private:
  void routeFailed(const Live& live) {
    std::vector<RouteRef> probe = {live.route};
    if (RouteRef other = otherFirstHop(*live.route)) probe.push_back(other);
    if (!healthSteps().networkUp(probe)) {
      logf("Network unavailable; waiting for it to come back.");
      do {
        if (!pause(timings().outageRecheck) || !unchanged(live)) return;
      } while (!healthSteps().networkUp(probe));
      // Back on the network: the route gets one more chance first.
      auto again = checkIfIdle(live);
      if (!again || *again) return;
    }
    failover(live);
  }

  // Another route whose first hop differs from the live one's, for telling
  // a dead route from a dead network.
  static RouteRef otherFirstHop(const Route& live) {
    const std::string hop = firstHop(live);
    std::lock_guard lock(mu);
    for (const RouteRef& route : routeList) {
      if (firstHop(*route) != hop) return route;
    }
    return nullptr;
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

  void failover(const Live& live) {
    const auto now = Clock::now();
    markFailed(live.route);
    while (!switches.empty() && now - switches.front() >= timings().failoverWindow) {
      switches.pop_front();
    }
    // A route the user chose is never traded for one they did not choose.
    if (str(live.selection, "t") == "route" ||
        static_cast<int>(switches.size()) >= timings().maxSwitches) {
      return giveUp(live, live.core);
    }
    // The core the connection has while this failover owns it: a connect
    // the user starts meanwhile replaces it, and then the connection is
    // theirs.
    std::shared_ptr<Process> ours = live.core;
    for (const RouteRef& next : candidates(live)) {
      if (stopping() || !owned(live, ours)) return;
      const bool switched = switchFor(live.attempt, next);
      {
        std::lock_guard lock(mu);
        ours = xrayProc;
      }
      if (switched && flowDependencies().verify() && owned(live, ours)) {
        {
          std::lock_guard lock(mu);
          next->Result = "working";
        }
        switches.push_back(Clock::now());
        logf("Route %s stopped answering; switched to %s.", Title(*live.route).c_str(),
             Title(*next).c_str());
        return;
      }
      if (!owned(live, ours)) return;
      markFailed(next);
    }
    giveUp(live, ours);
  }

  // Nobody but this failover changed the connection since it had `core`.
  static bool owned(const Live& live, const std::shared_ptr<Process>& core) {
    if (currentAttempt() != live.attempt) return false;
    std::lock_guard lock(mu);
    return connState == "connected" && xrayProc == core;
  }

  void giveUp(const Live& live, const std::shared_ptr<Process>& ours) {
    if (!owned(live, ours)) return;
    flowDependencies().disconnect(false);
    {
      std::lock_guard lock(mu);
      failRoute = routeID(*live.route);
      failMessage = "No working route right now";
    }
    logf("No working route right now. Try again in a minute.");
  }

  // Route id to when it last failed, and the automatic switches' times.
  std::map<std::string, Clock::time_point> failedAt;
  std::deque<Clock::time_point> switches;
};

}  // namespace

HealthSteps realHealthSteps() {
  HealthSteps steps;
  steps.check = [client = std::make_shared<CheckClient>()] {
    return client->check("http://127.0.0.1:" + std::to_string(httpPort.load()),
                         timings().healthCheckLimit);
  };
  steps.networkUp = [](const std::vector<RouteRef>& routes) {
    for (const RouteRef& route : routes) {
      if (tcpPing(firstHop(*route), route->Port).second < 100) return true;
    }
    return false;
  };
  steps.wallClock = [] { return std::chrono::system_clock::now(); };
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
  bool reported = false;  // the core's reports were a check's first opinion
  for (;;) {
    // Read first: whatever changes the state or the watch's signals from
    // here on ends the wait below at once.
    const uint64_t seen = mu.changes();
    bool now;  // a check is asked for at once
    {
      std::lock_guard lock(watchLock);
      if (std::exchange(stopRequested, false)) return;
      now = std::exchange(checkRequested, false);
      reported = std::exchange(reportedCheck, false) || reported;
    }
    std::shared_ptr<Process> core = liveCore();
    if (!core) {
      // Nothing to watch: no timer, only a change of the state (a connect)
      // or a stop ends the wait. A wake, a move or a report before the next
      // connect is moot.
      watched.reset();
      reported = false;
      {
        std::lock_guard lock(watchLock);
        coreReports.clear();
      }
      mu.waitForChange(seen);
      continue;
    }
    if (core != watched) {
      // A new connection (or a switch) was just checked by its own flow;
      // reports were about the one before.
      watched = core;
      due = Clock::now() + timings().healthPeriod;
      reported = false;
    }
    if (now || Clock::now() >= due) {
      if (watch.round(reported)) {
        reported = false;
        due = Clock::now() + timings().healthPeriod;
      } else {
        // Busy or changed: looked at again soon.
        due = Clock::now() + timings().healthBusyRecheck;
      }
      continue;
    }
    // Until the check is due, the connection changes (a disconnect, a
    // switch, another connect), or a check or stop is asked for.
    mu.waitForChange(seen, due);
  }
}

void followSystemEvents(platform::SystemEvents& events) {
  auto lastWall = healthSteps().wallClock();
  auto lastMono = Clock::now();
  auto addresses = healthSteps().localAddresses();
  while (auto event = events.next()) {
    bool check;
    if (*event == platform::SystemEvent::networkChanged) {
      // Routes and lifetimes of addresses change often without a move.
      auto current = healthSteps().localAddresses();
      check = current != addresses;
      addresses = std::move(current);
    } else {
      // A sleep shows as the wall clock running ahead of the monotonic one.
      const auto wall = healthSteps().wallClock();
      const auto mono = Clock::now();
      check = (wall - lastWall) - (mono - lastMono) > timings().clockJump;
      lastWall = wall;
      lastMono = mono;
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

void noteOutboundFailure(const RouteRef& route) {
  {
    std::lock_guard lock(mu);
    if (!route || connState != "connected" || activeRoute != route) return;
  }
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
    checkRequested = true;
    reportedCheck = true;
  }
  mu.nudge();
}

void checkHealthNow() {
  {
    std::lock_guard lock(watchLock);
    checkRequested = true;
  }
  mu.nudge();
}

}  // namespace quorrel
