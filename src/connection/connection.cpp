#include "connection/connection.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

#include "connection/system_proxy.h"
#include "connection/traffic_block.h"
#include "core/log.h"
#include "core/state.h"
#include "core/tasks.h"
#include "core/timings.h"
#include "net/ports.h"
#include "net/proxied_get.h"
#include "net/tcp_ping.h"
#include "platform/process.h"
#include "routes/outbound.h"
#include "routes/route_names.h"
#include "routes/xray.h"
#include "update/app_update.h"

namespace quorrel {

namespace {


// Two connects (the legacy "/use" starts one without looking at the state)
// would write the same configuration and race for the same ports; the second
// waits for the first. Never held together with `mu`.
std::mutex connectLock;

// Under `mu`. Every disconnect moves it on: a connect that sees it moved
// while its core started was cancelled, and must not touch the system proxy
// or call itself connected afterwards.
uint64_t disconnects = 0;
// When the live connection's core ended without being asked, within the
// last failoverWindow, under `mu`: bounds the restarts of a core that keeps
// dying.
std::deque<std::chrono::steady_clock::time_point> unaskedEnds;
// Whether the system proxy points at the agent's listeners (or at its held
// ports while traffic is blocked), under `mu`: a connect that finds it so
// hands the ports over without putting the user's own settings back.
bool proxyOnAgent = false;

// After a loss the user did not ask for, with the live core gone: traffic
// is held on the agent's ports when the user wants that (the system proxy
// stays where it is), else the user's own settings are put back. The one
// place that decides it. connectLock held or not; `mu` not. True when
// blocked.
bool afterLoss(int socks, int http) {
  if (blockOnLoss() && holdPorts(socks, http)) {
    std::lock_guard lock(mu);
    trafficBlocked = true;
    proxyOnAgent = true;
    return true;
  }
  {
    std::lock_guard lock(mu);
    proxyOnAgent = false;
  }
  setSystemProxy(false);
  return false;
}

json sniffing() { return {{"enabled", true}, {"destOverride", {"http", "tls"}}}; }

// The live core's log as the connection reads it: each failure to carry a
// user connection through this route's first hop is passed on. The log is
// read as it comes (warnings only: a busy tunnel writes nothing).
CoreLogSink failuresOf(const RouteRef& route) {
  return [route, hop = joinHostPort(firstHop(*route), route->Port),
          own = checkTarget()](const std::string& line) {
    if (reportsTunnelUse(line, own)) tunnelUsed()(route);
    else if (reportsOutboundFailure(line, hop)) outboundFailed()(route);
  };
}

void watchConnection(std::shared_ptr<Process> proc, RouteRef route);

// Starts the core for `route` in place of a live connection's core that is
// gone (ended or stopped by the caller), on the same local ports when they
// are free. connectLock held, `mu` not. True when the new core listens and
// the connection is still wanted; then it watches the new core.
bool startInPlace(const RouteRef& route) {
  int socks = socksPort, http = httpPort;
  const bool samePorts = portFree(socks) && portFree(http);
  if (!samePorts && !listenerPorts(socks, http, socks, http)) {
    logf("Could not find free local ports for the proxy.");
    return false;
  }
  XrayStart started = startXray(liveConfig(*route, socks, http), "config.json", failuresOf(route));
  if (!started.proc) {
    logf("Could not start Xray: %s", started.error.c_str());
    return false;
  }
  std::shared_ptr<Process> proc = started.proc;
  if (awaitListeners(*proc, {socks, http}, timings().coreStartGrace) == CoreStart::ended) {
    logf("Xray stopped right away (see details). Try another route.");
    return false;
  }
  socksPort = socks;
  httpPort = http;
  bool stillLive;
  {
    std::lock_guard lock(mu);
    // Connected without a core: nothing (a disconnect, another connect)
    // took the connection over while this one started.
    stillLive = connState == "connected" && !xrayProc;
    if (stillLive) {
      xrayProc = proc;
      activeRoute = route;
    }
  }
  if (!stillLive) {
    // A disconnect came meanwhile: this core must not outlive it.
    proc->kill();
    return false;
  }
  go([proc, route] { watchConnection(proc, route); });
  // Only when the ports had to move does the system proxy change: to the
  // agent's new listeners, never to off. A disconnect that came while it
  // changed has already switched it off; that must stay so.
  if (samePorts) return true;
  setSystemProxy(true);
  {
    std::lock_guard lock(mu);
    if (xrayProc == proc) return true;
  }
  setSystemProxy(false);
  return false;
}

// The live core ended. Ended by the agent (a disconnect or a switch took it
// out of `xrayProc` first): nothing to do. Ended by itself (a crash, killed
// from outside): the connection stays "connected" and the system proxy keeps
// pointing at the agent's ports, so traffic waits instead of leaving
// unprotected, while the core starts again on the same route. Only when that
// fails, or the core keeps dying, is the connection given up and the user's
// own proxy put back, and the failure shown where the page shows failures.
void watchConnection(std::shared_ptr<Process> proc, RouteRef route) {
  proc->wait();
  bool restart;
  {
    std::lock_guard lock(mu);
    if (xrayProc != proc) return;
    xrayProc.reset();
    const auto now = std::chrono::steady_clock::now();
    while (!unaskedEnds.empty() && now - unaskedEnds.front() > timings().failoverWindow)
      unaskedEnds.pop_front();
    restart = static_cast<int>(unaskedEnds.size()) < timings().maxCoreRestarts;
    unaskedEnds.push_back(now);
  }
  if (restart) {
    logf("The proxy core stopped; starting it again.");
    std::lock_guard serial(connectLock);
    bool ours;
    {
      std::lock_guard lock(mu);
      ours = connState == "connected" && !xrayProc && activeRoute == route;
    }
    if (ours && startInPlace(route)) {
      logf("Connection restored.");
      return;
    }
  }
  bool givenUp = false;
  {
    std::lock_guard lock(mu);
    if (connState == "connected" && !xrayProc && activeRoute == route) {
      givenUp = true;
      activeRoute.reset();
      connState = "idle";
      failRoute = routeID(*route);
      failMessage = "Connection lost";
      failWhy.clear();
    }
  }
  if (!givenUp) return;
  // Said at once: putting the proxy back runs the outside tool several
  // times, which can take longer than the page should wait to show why the
  // connection went off.
  logf("Connection lost: the proxy core stopped and could not be started again. %s",
       lossConsequence(blockOnLoss()));
  std::lock_guard serial(connectLock);
  bool stillLost;
  {
    std::lock_guard lock(mu);
    // A connect or disconnect since took the ports over.
    stillLost = connState == "idle" && !xrayProc && !activeRoute && proxyOnAgent && !trafficBlocked;
  }
  if (stillLost) afterLoss(socksPort, httpPort);
}

// Takes the live connection (or a block) out of the shared state for a
// connect that follows it. True when the system proxy points at the agent
// and stays there: the old core has ended and the ports are free for the
// new one. Otherwise the old connection, if any, was disconnected as usual.
// connectLock held.
bool handOver() {
  std::shared_ptr<Process> old;
  bool keep;
  {
    std::lock_guard lock(mu);
    keep = proxyOnAgent && (connState == "connected" || trafficBlocked);
    if (keep) {
      ++disconnects;
      old = std::move(xrayProc);
      xrayProc.reset();
      activeRoute.reset();
      trafficBlocked = false;
      // Shown as a connect under way, never as off, while the core changes.
      connState = "connecting";
    }
  }
  if (!keep) {
    disconnect(false);
    return false;
  }
  if (old) {
    // Waited for, so its listeners are closed and the new core gets the
    // very same ports.
    old->kill();
    old->wait();
  }
  releasePorts();
  return true;
}

}  // namespace

json liveConfig(const Route& route, int socks, int http) {
  json socksIn = {{"tag", "socks"},         {"listen", "127.0.0.1"}, {"port", socks},
                  {"protocol", "socks"},    {"settings", {{"udp", true}}},
                  {"sniffing", sniffing()}};
  json httpIn = {{"tag", "http"},      {"listen", "127.0.0.1"}, {"port", http},
                 {"protocol", "http"}, {"sniffing", sniffing()}};
  json rule = {{"type", "field"},
               {"ip",
                {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8",
                 "169.254.0.0/16", "::1/128", "fc00::/7", "fe80::/10"}},
               {"outboundTag", "direct"}};
  // The agent reads the core's log (failuresOf): warnings, and a line per
  // user connection (the access log, to its standard output), which is how
  // the health watch learns that the tunnel is in use without polling.
  return refuseControlServer(
      {{"log", {{"loglevel", "warning"}, {"access", ""}}},
       {"inbounds", {socksIn, httpIn}},
       {"outbounds", {outbound(route, "proxy"), {{"tag", "direct"}, {"protocol", "freedom"}}}},
       {"routing", {{"rules", {rule}}}}});
}

void connect(RouteRef route) {
  if (!route) return;
  std::lock_guard serial(connectLock);
  const bool handedOver = handOver();
  const int oldSocks = socksPort, oldHttp = httpPort;

  uint64_t ours;
  {
    std::lock_guard lock(mu);
    ours = disconnects;
    // A new connection's core has not ended yet.
    unaskedEnds.clear();
  }
  // False once a disconnect came after this connect began.
  auto stillWanted = [ours] {
    std::lock_guard lock(mu);
    return disconnects == ours;
  };

  // The protection that was there before this connect, when it fails.
  auto lost = [&] {
    {
      std::lock_guard lock(mu);
      if (disconnects != ours) return;
      connState = "idle";
    }
    if (handedOver) afterLoss(oldSocks, oldHttp);
  };
  int socks = oldSocks, http = oldHttp;
  const bool samePorts = handedOver && portFree(socks) && portFree(http);
  if (!samePorts && !listenerPorts(10808, 10809, socks, http)) {
    logf("Could not find free local ports for the proxy.");
    lost();
    return;
  }
  socksPort = socks;
  httpPort = http;
  {
    std::lock_guard lock(mu);
    if (disconnects != ours) return;
    connState = "connecting";
  }
  const std::string label = Title(*route);
  logf("Connecting: %s", label.c_str());

  XrayStart started = startXray(liveConfig(*route, socks, http), "config.json", failuresOf(route));
  if (!started.proc) {
    logf("Could not start Xray: %s", started.error.c_str());
    lost();
    return;
  }
  // The process handle's own reaper fires its end; any number may wait on it.
  std::shared_ptr<Process> proc = started.proc;
  // A core that dies at once dies before it listens; one that neither
  // listens nor dies within the grace is taken as started, as before.
  const CoreStart start = awaitListeners(*proc, {socks, http}, timings().coreStartGrace);
  if (!stillWanted()) {
    // Cancelled (a sign-out, a quit, another press) while the core started:
    // no proxy change and no "Connected" after it.
    proc->kill();
    return;
  }
  if (start == CoreStart::ended) {
    logf("Xray stopped right away (see details). Try another route.");
    lost();
    return;
  }
  {
    // Held by the connection from here on, so a disconnect that comes while
    // the proxy changes ends this core too.
    std::lock_guard lock(mu);
    xrayProc = proc;
  }
  // Handed over on the same ports, the system proxy already points here: no
  // change, no moment with the user's own settings, no second prompt.
  if (!samePorts) setSystemProxy(true);
  bool live;
  {
    std::lock_guard lock(mu);
    live = disconnects == ours && xrayProc == proc;
    if (live) {
      proxyOnAgent = true;
      activeRoute = route;
      connState = "connected";
      // Every connection's age counts from here, legacy connects included.
      connectedSince = std::chrono::system_clock::now();
    }
  }
  if (!live) {
    // A disconnect ran while the proxy was switched on and may have switched
    // it off before this did: off is what must stay.
    setSystemProxy(false);
    return;
  }
  logf("Connected: %s (proxy 127.0.0.1:%d)", label.c_str(), http);
  go([proc, route] { watchConnection(proc, route); });
}

std::function<void(const RouteRef&)>& tunnelUsed() {
  static std::function<void(const RouteRef&)> hook = [](const RouteRef&) {};
  return hook;
}

void loseConnection() {
  std::lock_guard serial(connectLock);
  std::shared_ptr<Process> proc;
  bool ours;
  {
    std::lock_guard lock(mu);
    ++disconnects;
    proc = std::move(xrayProc);
    xrayProc.reset();
    activeRoute.reset();
    ours = proxyOnAgent && !trafficBlocked;
    if (connState == "connected" || connState == "connecting") connState = "idle";
  }
  if (proc) {
    // Its ports are what a block holds.
    proc->kill();
    proc->wait();
  }
  if (ours) afterLoss(socksPort, httpPort);
}

std::function<void(const RouteRef&)>& outboundFailed() {
  static std::function<void(const RouteRef&)> hook = [](const RouteRef&) {};
  return hook;
}

bool switchRoute(RouteRef route) {
  if (!route) return false;
  std::lock_guard serial(connectLock);
  std::shared_ptr<Process> old;
  {
    std::lock_guard lock(mu);
    if (connState != "connected") return false;
    // Its watcher sees it replaced and leaves the connection alone.
    old = std::move(xrayProc);
    xrayProc.reset();
  }
  if (old) {
    old->kill();
    old->wait();
  }
  return startInPlace(route);
}

void disconnect(bool logIt) {
  std::shared_ptr<Process> proc;
  bool wasConnected;
  bool wasBlocked;
  bool pointedHere;
  {
    std::lock_guard lock(mu);
    ++disconnects;
    proc = std::move(xrayProc);
    xrayProc.reset();
    activeRoute.reset();
    // Connected without a core: a switch whose new core did not start; the
    // system proxy still points at the agent.
    wasConnected = connState == "connected";
    wasBlocked = trafficBlocked;
    trafficBlocked = false;
    // A connect that took the ports over still has them pointed at.
    pointedHere = proxyOnAgent;
    proxyOnAgent = false;
    if (connState == "connected" || connState == "connecting") connState = "idle";
  }
  if (!proc && !wasConnected && !wasBlocked && !pointedHere) return;
  setSystemProxy(false);
  // Held until the user's own settings are back, so nothing slips out.
  if (wasBlocked) releasePorts();
  if (proc) proc->kill();
  if (logIt) logf("Disconnected.");
  applyPendingUpdate();
}

}  // namespace quorrel
