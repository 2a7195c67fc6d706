#pragma once
// Every wait and limit of the agent in one value (times, and the sizes that
// bound what comes from outside), defaulting to what the shipped agent uses. Tests shorten waits here instead of sleeping through
// them; they change it before any task of the agent runs, after which it is
// only read (from any task, with or without `mu`).
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quorrel {

struct Timings {
  using ms = std::chrono::milliseconds;

  // platform: the pause between looks at a stopped child, on a system that
  // keeps reporting a stop already taken (never the case on Linux).
  ms stoppedChildRecheck{200};

  // net: one TCP connect of the five that make a ping.
  ms pingConnect{700};

  // routes: how often a starting proxy core's listeners are tried while the
  // search, a retest or a connect waits for them (each such wait is bounded
  // by probeWarmUp, retestWarmUp or coreStartGrace).
  ms readinessPoll{10};

  // directory: each relay fetch of the server list or its signature, and
  // one whole exchange with one account API address.
  ms listFetch{4000};
  ms apiExchange{8000};

  // routes, the search: a relay's route report (per attempt), how long the
  // list refresh and the measurements may take, the longest wait for the
  // proxy core's listeners before the first probe, and the confirming
  // request through it.
  ms reportFetch{3000};
  ms searchRefreshWait{6000};
  ms measureWait{7000};
  ms probeWarmUp{600};
  ms confirmLimit{7000};

  // update: the first check after start, the pause between checks, the
  // archive download, and the pause before the old build ends on restart.
  ms firstUpdateCheck{std::chrono::seconds(5)};
  ms updateCheckInterval{std::chrono::hours(6)};
  ms archiveDownload{std::chrono::seconds(300)};
  ms restartHandOver{500};

  // connection: the longest wait for a live proxy core's listeners (a core
  // that ends within it did not start), and
  // the refresher's round while connected.
  ms coreStartGrace{800};
  ms refreshInterval{std::chrono::minutes(10)};

  // v2: the longest wait for a retest's core listener, its check, the live check after connect,
  // and "/quit": its pause before ending and its wait for a connect.
  ms retestWarmUp{500};
  ms retestLimit{8000};
  ms verifyLimit{8000};
  ms quitDelay{300};
  ms quitWaitForConnect{std::chrono::seconds(5)};

  // v2, the health watch while connected: the pause between checks, one
  // check's limit, the pause between network probes during a local outage,
  // how long a failed route is skipped and automatic switches are counted,
  // how far the wall clock may run ahead of the monotonic one before the
  // machine counts as woken from sleep, and how soon a check is tried again
  // when the connection was busy.
  ms healthPeriod{std::chrono::seconds(30)};
  ms healthCheckLimit{5000};
  ms outageRecheck{std::chrono::seconds(10)};
  ms failoverWindow{std::chrono::minutes(10)};
  ms clockJump{std::chrono::seconds(30)};
  ms healthBusyRecheck{std::chrono::seconds(3)};
  // Every check, whatever asks for it (the tunnel in use, a system notice,
  // the core's reports, a press), starts at least this long after the one
  // before. A check fails when nothing came back through the route within
  // healthFirstAnswer (a dark route answers nothing at all; a slow one
  // starts its answer in time and may finish within healthCheckLimit). One
  // direct connect of the outage test is given outageProbe.
  ms healthMinGap{std::chrono::seconds(2)};
  ms healthFirstAnswer{std::chrono::seconds(2)};
  ms outageProbe{std::chrono::seconds(2)};
  // How close together the live core's reports of connections it could not
  // carry must come (coreFailuresForCheck of them) to set off a check.
  ms coreFailureWindow{std::chrono::seconds(10)};

  // v2, system notifications: at most one of each kind within this gap (a
  // later one of that kind waits for its end, the newest replacing any
  // other that waits).
  ms notificationGap{std::chrono::minutes(1)};

  // control server: how long a connection may take to send a complete
  // request header (idle keep-alives included; a request being served is
  // never cut), and the longest silence while a body arrives.
  ms controlHeaderDeadline{5000};
  std::chrono::seconds controlBodyIdle{60};

  // Sizes. Downloads: a document (server list, report, account answer) and
  // an update archive; past these a transfer fails while receiving. An
  // archive unpacks to at most `maxUnpacked` bytes in `maxArchiveEntries`
  // entries. The control server admits bodies up to `maxRequestBody`, request
  // lines and headers up to `maxRequestHeader`, and serves
  // `maxControlConnections` connections at once.
  size_t maxDocument = 4u << 20;
  size_t maxArchive = 200u << 20;
  uint64_t maxUnpacked = 400ull << 20;
  int64_t maxArchiveEntries = 5000;
  size_t maxRequestBody = 64 * 1024;
  size_t maxRequestHeader = 32 * 1024;
  unsigned maxControlConnections = 512;
  // Automatic switches to another route within failoverWindow.
  int maxSwitches = 3;
  // Restarts of a live proxy core that ended by itself, within
  // failoverWindow; past them the connection is given up.
  int maxCoreRestarts = 3;
  // Reports of the live core, within coreFailureWindow, that set off a
  // check at once.
  int coreFailuresForCheck = 3;
};

Timings& timings();

}  // namespace quorrel
