#include "v2/retest.h"

#include <chrono>
#include <mutex>

#include "core/state.h"
#include "core/timings.h"
#include "net/ports.h"
#include "net/proxied_get.h"
#include "routes/outbound.h"
#include "routes/route_names.h"
#include "routes/xray.h"

namespace quorrel {

namespace {

using std::chrono::milliseconds;

constexpr int verifyAttempts = 2;

// Every retest writes "retest.json" and starts a core on it; two at a time
// could each start a core on the other's configuration. A second retest
// waits for the first. Never taken together with `mu` held.
std::mutex retestLock;

json retestConfig(const Route& route, int port) {
  return refuseControlServer({{"log", {{"loglevel", "none"}}},
                              {"inbounds", json::array({{{"tag", "in"},
                                                         {"listen", "127.0.0.1"},
                                                         {"port", port},
                                                         {"protocol", "socks"},
                                                         {"settings", {{"udp", false}}}}})},
                              {"outbounds", json::array({outbound(route, "t")})}});
}

}  // namespace

void v2retest(const std::string& id) {
  std::lock_guard serial(retestLock);
  RouteRef route;
  {
    std::lock_guard lock(mu);
    for (const auto& candidate : routeList) {
      if (routeID(*candidate) == id) route = candidate;
    }
  }
  if (!route) return;

  int port = freePort();
  XrayStart xray = startXray(retestConfig(*route, port), "retest.json");
  if (!xray.proc) return;
  // A core that ended or never listened fails the check below.
  (void)awaitListeners(*xray.proc, {port}, timings().retestWarmUp);

  auto start = std::chrono::steady_clock::now();
  bool works = checkThrough(socksProxy(port), timings().retestLimit);
  auto elapsed = std::chrono::steady_clock::now() - start;
  {
    std::lock_guard lock(mu);
    if (works) {
      route->ConfirmedMs = static_cast<double>(
          std::chrono::duration_cast<milliseconds>(elapsed).count());
      route->Result = "working";
    } else {
      route->Result = "failed";
    }
  }
  xray.proc->kill();
  xray.proc->wait();
}

std::unique_lock<std::mutex> tryHoldRetests() { return std::unique_lock(retestLock, std::try_to_lock); }

bool v2verify() {
  std::string proxy = "http://127.0.0.1:" + std::to_string(httpPort.load());
  for (int attempt = 0; attempt < verifyAttempts; ++attempt) {
    if (checkThrough(proxy, timings().verifyLimit)) return true;
  }
  return false;
}

}  // namespace quorrel
