#pragma once
// The flows that search, pick, connect and check. All of them take `mu`
// themselves: call them without it. The long ones (v2search, v2connect,
// findAndConnect) block and are meant for background tasks.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/route.h"

namespace quorrel {

// Whether auto-connect is on: anything but exactly "0" (trimmed) in
// autoconnect.txt, or no readable file at all. Reads the file on every call.
bool autoConnect();
std::string autoconnectFilePath();

// One search over all countries; publishes a non-empty result as `routeList`
// and restores the state it replaced. Returns at once when a search runs.
void v2search();
// The usable routes of `routeList` for the selection in the order a connect
// tries them (working ones first, then untested ones; a fixed route alone;
// within each kind, routes through an exit with a failed route come last).
// Reads the stored server list first when it orders by location, then takes
// `mu` for the rest of its run.
std::vector<RouteRef> v2order(const json& selection);
// The first of v2order, or nullptr.
RouteRef v2pick(const json& selection);
// While a search runs, makes `selection` the connect that runs when the
// search ends (replacing one that waited) and returns true; false when no
// search runs. Takes `mu` briefly. The connect action calls it before it
// hands the rest to a task, so quick presses take effect in their order.
bool deferConnectToSearch(const json& selection);
// Whether a press for `selection` joins a connect for the same selection
// under way (waiting for a search, connecting or checking). A press that
// joins changes nothing: repeated presses never restart a connect, fail a
// working route or move its ports. Once the connect is over, a press is a
// new attempt (the user asks to connect again). Takes `mu` briefly.
bool joinsConnect(const json& selection);
// The whole v2 connect with its live check; one attempt, failures recorded
// in `failRoute`/`failMessage`. Waits for a search under way (see
// deferConnectToSearch).
void v2connect(const json& selection);
// The legacy search-and-connect to the best confirmed route. A cancel
// (cancelConnecting) while it runs stops it as it stops a v2connect.
void findAndConnect();
// connect with a route the user picked outside the v2 flow; a cancel while it
// runs takes the connection down again once it has come up.
void connectUnlessCancelled(RouteRef route);

// For the health watch. The counter a cancel (a disconnect, a quit, another
// press) changes: work that remembered it stops once it differs.
uint64_t currentAttempt();
// How many connects the user asked for so far (either page).
uint64_t userConnects();
// Connected with a core, and no connect, live check or search under way.
bool connectionSettled();
// flowDependencies().switchRoute as a connect of `attempt`: it waits for a
// connect under way and no connect runs alongside it. True when the route
// is live afterwards and the attempt was not cancelled meanwhile (a switch
// that came up after a cancel is taken down again).
bool switchFor(uint64_t attempt, const RouteRef& route);

// A search the user did not ask for as a connect: `refreshing` is set while
// it runs (the start-up search and the search after a sign-in).
void backgroundSearch();

// Cancels the v2connect attempts under way: one still searching lets the
// search finish in the background but connects nothing; one whose connection
// comes up afterwards takes it down again. No failure is recorded.
void cancelConnecting();
// For the end of the agent: cancels the attempts under way, lets the flows
// start no further connect and waits until the connects that run have ended
// (false when `deadline` came first). There is no way back.
bool stopConnecting(std::chrono::steady_clock::time_point deadline);
// Lets the flows connect again after stopConnecting (tests only).
void resumeConnecting();

}  // namespace quorrel
