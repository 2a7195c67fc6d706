#include "routes/route_reports.h"

namespace quorrel {

namespace {
// A key counts only with a non-null value; a present non-number reads as 0.
bool present(const json& line, const char* key) { return !member(line, key).is_null(); }

// Beyond what any link measures. A relay gone wrong must not make its routes
// win every search: a figure this large would also overflow the scoring
// into infinities, which compare as equal to everything.
constexpr double largestLatencyMs = 600000;
constexpr double largestMbps = 1000000;

// The figure `key` when the line gives a plausible one; `current` otherwise.
double figure(const json& line, const char* key, double largest, double current) {
  if (!present(line, key)) return current;
  double value = num(line, key);
  return value <= largest ? value : current;
}
}  // namespace

void applyReport(Route& route, const json& report) {
  for (const json& line : asList(report, "routes")) {
    if (str(line, "exit") != route.Exit || str(line, "method") != route.Method) continue;
    route.Reported = true;
    route.ReportWorks = truthy(line, "works");
    route.ServerLatency = figure(line, "latency_ms", largestLatencyMs, route.ServerLatency);
    route.ServerMbps = figure(line, "mbps", largestMbps, route.ServerMbps);
  }
}

}  // namespace quorrel
