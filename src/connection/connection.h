#pragma once
// Bringing one route up as the live connection and taking it down. Both take
// `mu` themselves for short sections: call them without it.
#include <functional>

#include "core/json.h"
#include "core/route.h"

namespace quorrel {
// Run from a background task: once the core started, waits until its two
// listeners answer (at most timings().coreStartGrace). A live connection (or
// a block) is handed over: its core is ended and waited for, and the new
// one takes the same ports while the system proxy stays on them (no moment
// with the user's own settings, no second prompt); when the new core does
// not come up, that counts as a loss (loseConnection's rule).
// Calls that overlap run one after the other. A disconnect while it runs
// cancels it: the core is ended, and the system proxy is not touched and
// nothing says "Connected" after that disconnect.
// A live core that ends by itself is started again on the same route while
// the system proxy keeps pointing at the agent (at most
// timings().maxCoreRestarts times within timings().failoverWindow); when
// that fails the connection ends with the failure "Connection lost" and the
// user's own proxy settings are put back.
void connect(RouteRef route);
// Replaces the live connection's proxy core with one for `route`, keeping
// the system proxy pointed at the agent and "connected" shown throughout:
// the old core is ended first (its listeners' ports are reused when they
// are free again). True when the new core listens; false when there was no
// live connection or the new core could not start, which leaves the
// connection without a core until the next switch or a disconnect (which
// still puts the system proxy back). Logs nothing on success. Serialized
// with connect; takes `mu` itself: call without it.
bool switchRoute(RouteRef route);
// Ends the live connection after a loss the user did not ask for (no route
// left, the sign-in refused): with "Block traffic if the connection drops"
// on, the system proxy stays on the agent's ports, which the agent holds
// (traffic_block.h) and `trafficBlocked` is set; off, the user's own
// settings are put back. Logs nothing; the caller records why. Takes `mu`
// itself; blocks (ends the core, may change the proxy).
void loseConnection();
// Ends the live connection, or a block, as the user asks: the user's own
// proxy settings are put back. Logs "Disconnected." when logIt. When it stopped
// a proxy core and an update is waiting, installs it (the process then ends).
void disconnect(bool logIt);

// The live proxy-core configuration for `route` on the given local ports.
json liveConfig(const Route& route, int socks, int http);

// Called for each user connection the live core's access log records as
// sent through the tunnel; on the log's reader thread, without `mu`; must
// not block. Set once at start, before any connect.
std::function<void(const RouteRef& route)>& tunnelUsed();

// Called each time the live core's log reports a user connection it could
// not carry through `route`'s first hop; runs on that log's reader thread,
// without `mu`, and must not block. Set once at start, before any connect;
// by default nothing listens.
std::function<void(const RouteRef& route)>& outboundFailed();
}  // namespace quorrel
