#pragma once
// The health watch: while connected, a check through the live connection now
// and then; a route that stopped answering is replaced by the next working
// one of the selection, unless the machine has no network at all. Takes `mu`
// itself for short sections: call nothing here with it held.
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
  // timings().healthCheckLimit; true for the expected answer. Blocks.
  std::function<bool()> check;
  // Whether this machine reaches the first hop of any of these routes
  // directly (not through the tunnel). Blocks for seconds.
  std::function<bool(const std::vector<RouteRef>&)> networkUp;
  // The wall clock, compared with the monotonic one to tell a wake.
  std::function<std::chrono::system_clock::time_point()> wallClock;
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
// ahead of the monotonic one since the last notice of power or clock) or a
// change of the local addresses. Blocks; start-up runs it as its own task.
void followSystemEvents(platform::SystemEvents& events);
// Makes runHealthWatch return soon (a check or switch under way ends
// first). Never blocks.
void stopHealthWatch();
// A check at once when connected, as after a wake or a network change.
// Never blocks.
void checkHealthNow();
// The live core could not carry a user connection through `route`. A few
// such reports of the live route in a short while (timings()
// .coreFailuresForCheck within .coreFailureWindow, no passed check between
// them) set off a check at once, and one failed check then counts as the
// route failing: the core's reports were the first opinion. Reports about a
// route that is not the live one change nothing. Never blocks; takes `mu`
// briefly: call without it.
void noteOutboundFailure(const RouteRef& route);

}  // namespace quorrel
