#pragma once
// Bringing one route up as the live connection and taking it down. Both take
// `mu` themselves for short sections: call them without it.
#include <functional>

#include "core/json.h"
#include "core/route.h"

namespace quorrel {
// Run from a background task: once the core started, waits until its two
// listeners answer (at most timings().coreStartGrace).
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
// Ends the live connection; logs "Disconnected." when logIt. When it stopped
// a proxy core and an update is waiting, installs it (the process then ends).
void disconnect(bool logIt);

// The live proxy-core configuration for `route` on the given local ports.
json liveConfig(const Route& route, int socks, int http);

// Called each time the live core's log reports a user connection it could
// not carry through `route`'s first hop; runs on that log's reader thread,
// without `mu`, and must not block. Set once at start, before any connect;
// by default nothing listens.
std::function<void(const RouteRef& route)>& outboundFailed();
}  // namespace quorrel
