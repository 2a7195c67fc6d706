/*
 * Checks the arithmetic that orders routes, with hand-built routes and no network. A route first
 * gets a score from its report and the ping table, which also settles whether it is unavailable.
 * The best-scored routes are then chosen for confirmation, and the outcome turns the score into a
 * rank for the final sort. Both sorts must be stable, and the choice of candidates expects its
 * input already sorted by score.
 */
#include <gtest/gtest.h>

#include "routes/search_scoring.h"

namespace quorrel {
namespace {

struct ScoreCase {
  const char* name;
  bool reported;
  bool works;
  double mbps;
  double latency;
  bool backup;
  bool measured;  // whether the first hop has a ping table entry
  double ping;
  double loss;
  // 4 points per Mbps, less (ping + latency) / 40, less twice the loss: 200 - 120 / 40 = 197.
  // Without a report, 12 replaces the throughput points, 400 ms the latency, and 5 more are lost:
  // 12 - 520 / 40 - 40 - 5 = -46.
  double score;
  const char* result;
};

// The worked examples of the search's scoring, plus the rules that decide
// what counts as missing evidence.
const ScoreCase scoreCases[] = {
    {"reported fast route", true, true, 50, 80, false, true, 40, 0, 197, "untested"},
    {"same through a backup entry", true, true, 50, 80, true, true, 40, 0, -403, "untested"},
    {"unreported with loss", false, false, -1, -1, false, true, 120, 20, -46, "untested"},
    {"first hop never measured", false, false, -1, -1, false, false, 0, 0, -10.5, "untested"},
    {"zero mbps and latency count as missing", true, true, 0, 0, false, true, 40, 0, 1,
     "untested"},
    {"host unreachable", true, true, 50, 80, false, true, 9999, 100, -1000, "unavailable"},
    {"relay says it does not work", true, false, 50, 80, false, true, 40, 0, -1000,
     "unavailable"},
    {"80 percent loss is still available", false, false, -1, -1, false, true, 10, 80, -163.25,
     "untested"},
};

TEST(RouteScore, FollowsTheFormulaAndMarksUnavailableRoutes) {
  for (const auto& c : scoreCases) {
    SCOPED_TRACE(c.name);
    Route r;
    r.ViaHost = "relay.example";
    r.Reported = c.reported;
    r.ReportWorks = c.works;
    r.ServerMbps = c.mbps;
    r.ServerLatency = c.latency;
    r.Backup = c.backup;
    // The unrelated entry keeps the table filled, so an unmeasured hop is a failed lookup that
    // must give -1 and not borrow another host's ping.
    PingTable pings{{"other.example", {1, 0}}};
    if (c.measured) pings["relay.example"] = {c.ping, c.loss};
    scoreRoute(r, pings);
    EXPECT_DOUBLE_EQ(r.Score, c.score);
    EXPECT_EQ(r.Result, c.result);
    EXPECT_EQ(r.Ping, c.measured ? c.ping : -1);
    EXPECT_EQ(r.Loss, c.measured ? c.loss : -1);
  }
}

// For a direct route the first hop is the exit itself, so the ping is found under the `server` of
// its configuration and `ViaHost` stays unset.
TEST(RouteScore, DirectRoutesLookUpTheExitServer) {
  Route r;
  r.Via = "direct";
  r.ExitCfg = {{"server", "exit.example"}};
  scoreRoute(r, {{"exit.example", {20, 40}}});
  EXPECT_EQ(r.Ping, 20);
  EXPECT_EQ(r.Loss, 40);
  EXPECT_DOUBLE_EQ(r.Score, 12 - 420.0 / 40 - 80 - 5);
}

struct RankCase {
  const char* name;
  bool reported;
  double mbps;
  double confirmedMs;
  const char* result;
  double score;
  double rank;
};

const RankCase rankCases[] = {
    {"confirmed reported", true, 50, 400, "working", 197, 2190},
    {"confirmed reported without throughput", true, -1, 400, "working", 5, 2002},
    {"confirmed unreported", false, -1, 400, "working", -10.5, 990},
    {"failed", true, 50, 0, "failed", 197, -303},
    {"failed after an earlier confirmation", true, 50, 400, "failed", 197, 2190},
    {"confirmed in under a millisecond", true, 50, 0, "working", 197, 197},
    {"untested", false, -1, 0, "untested", -46, -46},
    {"unavailable", true, 50, 0, "unavailable", -1000, -1000},
};

// A positive `ConfirmedMs` decides before `Result` does, which is why a failed route with an
// earlier time keeps 2000 + 200 - 400 / 40 = 2190. Without throughput 12 replaces the 200, and an
// unreported route gets 1000 - 10 = 990. A failure without a time costs 500: 197 - 500 = -303.
TEST(RouteRank, LiftsConfirmedRoutesAndLowersFailedOnes) {
  for (const auto& c : rankCases) {
    SCOPED_TRACE(c.name);
    Route r;
    r.Reported = c.reported;
    r.ServerMbps = c.mbps;
    r.ConfirmedMs = c.confirmedMs;
    r.Result = c.result;
    r.Score = c.score;
    EXPECT_DOUBLE_EQ(routeRank(r), c.rank);
  }
}

RouteRef routeNamed(const std::string& exit, double score, bool reported = false,
                    const std::string& result = "untested") {
  auto r = std::make_shared<Route>();
  r->Exit = exit;
  r->Score = score;
  r->Reported = reported;
  r->Result = result;
  return r;
}

std::string exits(const std::vector<RouteRef>& routes) {
  std::string out;
  for (const auto& r : routes) out += r->Exit;
  return out;
}

TEST(RouteOrder, SortsAreStableForEqualValues) {
  std::vector<RouteRef> routes{routeNamed("a", 1), routeNamed("b", 5), routeNamed("c", 1),
                               routeNamed("d", 5), routeNamed("e", -1000)};
  sortByScore(routes);
  EXPECT_EQ(exits(routes), "bdace");

  // Confirmed first, then the rest by score with failed ones lowered by 500.
  std::vector<RouteRef> ranked{routeNamed("f", 197, true, "failed"), routeNamed("s", 10),
                               routeNamed("u", 0), routeNamed("r", 5, true, "working"),
                               routeNamed("t", 10)};
  ranked[3]->ConfirmedMs = 400;
  ranked[3]->ServerMbps = 50;
  // The time alone lifts this route, although its result is still untested: 1000 - 80 / 40 = 998,
  // behind the 2190 of `r` and ahead of the tied `s` and `t`.
  ranked[2]->ConfirmedMs = 80;
  sortByRank(ranked);
  EXPECT_EQ(exits(ranked), "rustf");
}

// Reported routes come first in the result even when an unreported one scores higher, as `x` with
// 80 does against `b` with 70. Unused reported places are not filled with more unreported routes,
// and a score of exactly -1000 rules a route out.
TEST(CandidateChoice, TakesThreeReportedThenOneUnreported) {
  struct Case {
    const char* name;
    std::vector<RouteRef> sorted;
    std::string chosen;
  };
  const Case cases[] = {
      {"plenty of both",
       {routeNamed("a", 90, true), routeNamed("x", 80), routeNamed("b", 70, true),
        routeNamed("y", 60), routeNamed("c", 50, true), routeNamed("d", 40, true)},
       "abcx"},
      {"all reported routes unavailable",
       {routeNamed("x", 10), routeNamed("y", 5), routeNamed("a", -1000, true),
        routeNamed("b", -1000, true)},
       "x"},
      {"nothing above -1000",
       {routeNamed("a", -1000, true), routeNamed("x", -1000)},
       ""},
      {"only reported ones", {routeNamed("a", 3, true), routeNamed("b", 2, true)}, "ab"},
      {"an unreported route just above the line",
       {routeNamed("a", -1000, true), routeNamed("x", -999.5)},
       "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exits(chooseCandidates(c.sorted)), c.chosen);
  }
}

}  // namespace
}  // namespace quorrel
