#pragma once
// The health watch: while connected, a check through the live connection
// every healthPeriod, and while the tunnel is in use as often as the one
// rate limit allows (healthMinGap), with the direct outage test beside it.
// One failed check while the network answers shows "reconnecting" and moves
// the connection to the next working route of the selection, which is told
// ("moved"); with no network at all it shows "offline" and waits. When no
// route is left the connection is lost (flowDependencies().lose). Takes
// `mu` itself for short sections: call nothing here with it held.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/route.h"
#include "platform/system_events.h"

namespace quorrel {

// What the watch calls outside itself, in one table so that tests can drive
// it (the switch itself and the live check after it are flowDependencies()'
// switchRoute and verify). Replace entries only while no watch runs.
struct HealthSteps {
  // One request to the check URL through the live HTTP listener, bounded by
  // timings().healthCheckLimit and failed when nothing came back within
  // .healthFirstAnswer; true for the expected answer. Blocks. Also what a
  // route switched to must pass.
  std::function<bool()> check;
  // Whether this machine reaches the first hop of any of these routes
  // directly (not through the tunnel). Blocks up to timings().outageProbe
  // per route.
  std::function<bool(const std::vector<RouteRef>&)> networkUp;
  // The wall clock, and the time the machine has been awake
  // (platform::awakeTime): the wall clock running ahead of it tells a wake.
  std::function<std::chrono::system_clock::time_point()> wallClock;
  std::function<std::chrono::nanoseconds()> awakeClock;
  // The local network addresses (platform::localAddresses).
  std::function<std::vector<std::string>()> localAddresses;
};
HealthSteps& healthSteps();
HealthSteps realHealthSteps();

// Runs the watch until stopHealthWatch; blocks for the agent's life, so
// start-up runs it as its own task. Checks only while connected and no
// connect, live check, search or retest runs. It has no timer of its own:
// while nothing is connected it sleeps until the shared state changes, and
// while connected until the next check is due or the state changes.
void runHealthWatch();
// Follows the system's notices until they end, asking for a check at once
// (checkHealthNow) after a wake (the wall clock ran timings().clockJump
// ahead of the awake time since the last notice of power or clock) or a
// change of the local addresses. Blocks; start-up runs it as its own task.
void followSystemEvents(platform::SystemEvents& events);
// Makes runHealthWatch return soon (a check or switch under way ends
// first). Never blocks.
void stopHealthWatch();
// A check at once when connected, as after a wake or a network change
// (within the rate limit: an ask within healthMinGap of the last check's
// start is covered by it). Never blocks.
void checkHealthNow();
// The live core carried a user connection through `route`: the tunnel is in
// use, so a check is asked for (within the rate limit). Called for every
// such connection, on the core log's reader thread; never blocks; reads the
// shared state without changing it. About a route that is not live, nothing
// happens.
void noteTunnelUse(const RouteRef& route);
// The live core could not carry a user connection through `route`. A few
// such reports of the live route in a short while (timings()
// .coreFailuresForCheck within .coreFailureWindow, no passed check between
// them) set off a check at once, and one failed check then counts as the
// route failing. Reports about a route that is not the live one change
// nothing. Never blocks; reads the shared state without changing it.
void noteOutboundFailure(const RouteRef& route);

}  // namespace quorrel
