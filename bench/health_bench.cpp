// Figures for staying connected: the live connection's start (core start
// until its listeners answer, without the live check, which needs the real
// core), a retest, the time from the live route going dark to the new route
// being live under the watch (check period 1 s), and what the watch costs
// while the route stays healthy. Loopback only: the SOCKS stand-in as proxy
// core, a local listener as the route's far end, no system proxy tool.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "connection/connection.h"
#include "core/state.h"
#include "core/timings.h"
#include "net/proxied_get.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "routes/route_names.h"
#include "support/search_fixture.h"
#include "v2/flow_dependencies.h"
#include "v2/health.h"
#include "v2/retest.h"

using namespace quorrel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int runs = 5;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void printFigures(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-52s min %8.2f ms   median %8.2f ms   max %8.2f ms   (%zu runs)\n", what,
              ms.front(), ms[ms.size() / 2], ms.back(), ms.size());
}

RouteRef routeTo(int port, const std::string& exit) {
  auto r = std::make_shared<Route>();
  r->Via = "Relay A";
  r->ViaHost = "127.0.0.1";
  r->Exit = exit;
  r->Method = "trojan";
  r->Port = port;
  r->ExitCfg = {{"name", exit}, {"sni", "exit.test"}, {"trojan_password", "pw"}};
  r->Result = "working";
  return r;
}

double cpuMs() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return use.ru_utime.tv_sec * 1e3 + use.ru_utime.tv_usec / 1e3 + use.ru_stime.tv_sec * 1e3 +
         use.ru_stime.tv_usec / 1e3;
}

}  // namespace

int main() {
  test::ScratchHome home;
  home.installFakeXray();
  checkEndpoint() = {test::testCheckURL, ""};
  // No system proxy is touched: the tools answer nothing and change nothing.
  platform::tools().networksetup = "/bin/true";
  platform::tools().osascript = "/bin/true";
  test::FakeHttp exit("127.0.0.1", 0, {{"/generate_204", test::noContent()}});
  if (!exit.ok()) {
    std::fprintf(stderr, "could not open the loopback exit\n");
    return 1;
  }
  auto first = routeTo(exit.port(), "Exit 1"), second = routeTo(exit.port(), "Exit 2");
  {
    std::lock_guard lock(mu);
    routeList = {first, second};
  }

  std::vector<double> ms;
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    connect(first);
    ms.push_back(msSince(start));
    disconnect(false);
  }
  printFigures("connect: core start until listening (was >= 800)", ms);

  ms.clear();
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    v2retest(routeID(*first));
    ms.push_back(msSince(start));
  }
  printFigures("retest (was >= 500 before its request)", ms);

  // Failover under the watch: the live route stops answering; measured until
  // the other route is live behind the same listeners.
  timings().healthPeriod = 1000ms;
  timings().healthBusyRecheck = 50ms;
  std::atomic<bool> dark{false};
  healthSteps().check = [&] {
    std::lock_guard lock(mu);
    return !(dark && activeRoute == first);
  };
  healthSteps().networkUp = [](const std::vector<RouteRef>&) { return true; };
  flowDependencies().verify = [] { return true; };
  ms.clear();
  std::thread watch(runHealthWatch);
  for (int run = 0; run < runs; ++run) {
    {
      std::lock_guard lock(mu);
      first->Result = second->Result = "working";
      selection = json{{"t", "auto"}};
    }
    connect(first);
    std::this_thread::sleep_for(200ms);
    auto start = Clock::now();
    dark = true;
    while (msSince(start) < 20000) {
      {
        std::lock_guard lock(mu);
        if (activeRoute == second) break;
      }
      std::this_thread::sleep_for(2ms);
    }
    ms.push_back(msSince(start));
    dark = false;
    disconnect(false);
    // The watch remembers failed routes for its window: a fresh one per run.
    stopHealthWatch();
    watch.join();
    watch = std::thread(runHealthWatch);
  }
  printFigures("dark route until the next is live (1 s checks)", ms);
  stopHealthWatch();
  watch.join();

  // The watch while healthy, with the shipped period and polls.
  timings() = Timings();
  std::atomic<int> checks{0};
  healthSteps().check = [&] {
    ++checks;
    return true;
  };
  connect(first);
  watch = std::thread(runHealthWatch);
  const double cpuBefore = cpuMs();
  std::this_thread::sleep_for(65s);
  const double cpu = cpuMs() - cpuBefore;
  stopHealthWatch();
  watch.join();
  disconnect(false);
  std::printf("watch while healthy: %d checks in 65 s, %.2f ms CPU for the whole process\n",
              checks.load(), cpu);
  return 0;
}
