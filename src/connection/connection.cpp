#include "connection/connection.h"

#include <chrono>
#include <mutex>

#include "connection/system_proxy.h"
#include "core/log.h"
#include "core/state.h"
#include "core/tasks.h"
#include "core/timings.h"
#include "net/ports.h"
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

json sniffing() { return {{"enabled", true}, {"destOverride", {"http", "tls"}}}; }

void watchConnection(std::shared_ptr<Process> proc) {
  proc->wait();
  {
    std::lock_guard lock(mu);
    if (xrayProc != proc) return;  // stopped by disconnect or replaced
    xrayProc.reset();
    activeRoute.reset();
    connState = "idle";
  }
  // Said at once: putting the proxy back runs the outside tool several
  // times, which can take longer than the page should wait to show why the
  // connection went off.
  logf("Connection stopped.");
  setSystemProxy(false);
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
  return {{"log", {{"loglevel", "warning"}}},
          {"inbounds", {socksIn, httpIn}},
          {"outbounds", {outbound(route, "proxy"), {{"tag", "direct"}, {"protocol", "freedom"}}}},
          {"routing", {{"rules", {rule}}}}};
}

void connect(RouteRef route) {
  if (!route) return;
  std::lock_guard serial(connectLock);
  disconnect(false);

  int socks = 0, http = 0;
  if (!listenerPorts(10808, 10809, socks, http)) {
    logf("Could not find free local ports for the proxy.");
    return;
  }
  socksPort = socks;
  httpPort = http;
  {
    std::lock_guard lock(mu);
    connState = "connecting";
  }
  const std::string label = Title(*route);
  logf("Connecting: %s", label.c_str());

  XrayStart started = startXray(liveConfig(*route, socks, http), "config.json");
  if (!started.proc) {
    logf("Could not start Xray: %s", started.error.c_str());
    std::lock_guard lock(mu);
    connState = "idle";
    return;
  }
  // The process handle's own reaper fires its end; any number may wait on it.
  std::shared_ptr<Process> proc = started.proc;
  // A core that dies at once dies before it listens; one that neither
  // listens nor dies within the grace is taken as started, as before.
  if (awaitListeners(*proc, {socks, http}, timings().coreStartGrace) == CoreStart::ended) {
    logf("Xray stopped right away (see details). Try another route.");
    std::lock_guard lock(mu);
    connState = "idle";
    return;
  }

  setSystemProxy(true);
  {
    std::lock_guard lock(mu);
    xrayProc = proc;
    activeRoute = route;
    connState = "connected";
    // Every connection's age counts from here, legacy connects included; the
    // v2 flow stores it again once the live check has passed.
    connectedSince = std::chrono::system_clock::now();
  }
  logf("Connected: %s (proxy 127.0.0.1:%d)", label.c_str(), http);
  go([proc] { watchConnection(proc); });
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
  int socks = socksPort, http = httpPort;
  const bool samePorts = portFree(socks) && portFree(http);
  if (!samePorts && !listenerPorts(socks, http, socks, http)) {
    logf("Could not find free local ports for the proxy.");
    return false;
  }
  XrayStart started = startXray(liveConfig(*route, socks, http), "config.json");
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
    stillLive = connState == "connected";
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
  go([proc] { watchConnection(proc); });
  // Only when the ports had to move does the system proxy change: to the
  // agent's new listeners, never to off. A disconnect that came while it
  // changed has already switched it off; that must stay so.
  if (!samePorts) {
    setSystemProxy(true);
    std::lock_guard lock(mu);
    if (xrayProc == proc) return true;
  } else {
    return true;
  }
  setSystemProxy(false);
  return false;
}

void disconnect(bool logIt) {
  std::shared_ptr<Process> proc;
  bool wasConnected;
  {
    std::lock_guard lock(mu);
    proc = std::move(xrayProc);
    xrayProc.reset();
    activeRoute.reset();
    // Connected without a core: a switch whose new core did not start; the
    // system proxy still points at the agent.
    wasConnected = connState == "connected";
    if (connState == "connected" || connState == "connecting") connState = "idle";
  }
  if (!proc && !wasConnected) return;
  setSystemProxy(false);
  if (proc) proc->kill();
  if (logIt) logf("Disconnected.");
  applyPendingUpdate();
}

}  // namespace quorrel
