/*
 * Puts a fixed, made-up session straight into the shared globals, so a benchmark needs no sign-in,
 * search or connection of its own. The server list is written to disk before the lock is taken;
 * everything else is set under one hold of `mu`, so a thread that takes the lock sees all of it or
 * none. Routes and log lines are appended, so call it once, on empty lists.
 */
#pragma once
// The state the state-document and load benchmarks measure against: a
// signed-in, connected session with 60 routes (3 vias x 5 exits x 4
// methods), a full 200-line activity log and 30 days of usage, plus a
// server list in `dataDir`. Set `dataDir` first; takes `mu` itself.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "core/files.h"
#include "core/json.h"
#include "core/state.h"

namespace quorrel::bench {

inline void fillState() {
  const char* names[] = {"Frankfurt", "New York", "Dallas", "Amsterdam", "Zurich"};
  const char* countries[] = {"Germany", "USA", "USA", "Netherlands", "Switzerland"};
  json exits = json::array();
  for (int i = 0; i < 5; ++i)
    exits.push_back({{"name", names[i]}, {"country", countries[i]}, {"server", "127.0.1.1"},
                     {"relay_index", i}});
  json list = {{"version", 9999999999.0}, {"exits", exits}};
  (void)writeFileAtomic(dataPath("servers.json"), writeCompact(list));

  std::lock_guard lock(mu);
  const char* methods[] = {"ss", "vmess", "trojan", "vless"};
  const char* vias[] = {"Relay North", "Relay South", "direct"};
  for (int v = 0; v < 3; ++v)
    for (int e = 0; e < 5; ++e)
      for (int m = 0; m < 4; ++m) {
        auto route = std::make_shared<Route>();
        route->Via = vias[v];
        route->Exit = names[e];
        route->Method = methods[m];
        route->Reported = true;
        // False where e + m is 0, 3 or 6, which is 7 of the 20 routes of each via, so the reports
        // are mixed.
        route->ReportWorks = (e + m) % 3 != 0;
        route->Ping = 20 + e * 7.3 + m;
        route->Loss = (m == 3) ? 20 : 0;
        route->ServerMbps = 95.46 - e;
        route->ConfirmedMs = (v == 0) ? 140.6 + m : 0;
        route->Result = (v == 0) ? "working" : "untested";
        routeList.push_back(route);
      }
  for (int i = 0; i < 200; ++i)
    logLines.push_back("12:00:00  Connected: via Relay North \u2192 Frankfurt \u00b7 VMess (proxy 127.0.0.1:10809) #" +
                       std::to_string(i));
  json daily = json::array();
  // The LL suffix makes the product 64 bits wide: at d = 18 it is 2,222,222,202, already too large
  // for a 32-bit int.
  for (int d = 0; d < 30; ++d) daily.push_back({{"day", "2026-11-" + std::to_string(d + 1)}, {"bytes", 123456789LL * d}});
  dailyUsage = daily;
  accountDoc = json{{"token", "t"},
                    {"account", {{"username", "demo"}, {"used_bytes", 5e9}, {"quota_bytes", 1e11},
                                 {"expires", 1798761600}}},
                    {"config", json::object()}};
  // With 20 routes per via and 4 per exit, index 5 is v = 0, e = 1, m = 1: Relay North to New York
  // by vmess, one of the working routes. This holds only if the list was empty before.
  activeRoute = routeList[5];
  connState = "connected";
  connectedSince = std::chrono::system_clock::now();
}

}  // namespace quorrel::bench
