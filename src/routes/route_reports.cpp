#include "routes/route_reports.h"

namespace quorrel {

namespace {
// A key counts only with a non-null value; a present non-number reads as 0.
bool present(const json& line, const char* key) { return !member(line, key).is_null(); }
}  // namespace

void applyReport(Route& route, const json& report) {
  for (const json& line : asList(report, "routes")) {
    if (str(line, "exit") != route.Exit || str(line, "method") != route.Method) continue;
    route.Reported = true;
    route.ReportWorks = truthy(line, "works");
    if (present(line, "latency_ms")) route.ServerLatency = num(line, "latency_ms");
    if (present(line, "mbps")) route.ServerMbps = num(line, "mbps");
  }
}

}  // namespace quorrel
