// An entry relay's route report ("routes.json"): applied to every route
// through that relay before the search scores them.
#include <stdint.h>

#include <mutex>
#include <string_view>

#include "core/state.h"
#include "directory/list_refresh.h"
#include "directory/server_list.h"
#include "fuzz_support.h"
#include "list_consumers.h"

using namespace quorrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::useScratchDataFolder();
  {
    std::lock_guard lock(mu);
    accountDoc = fuzz::signInAnswer();
  }
  // The search reads a report exactly so, and skips a relay whose report
  // is no object.
  json list = publicList();
  auto report = readRouteReport(std::string_view(reinterpret_cast<const char*>(data), size),
                                reportEntriesFor(asList(list, "exits").size()));
  if (!report) return 0;
  ReportTable reports;
  for (const std::string& host : entryHosts(list)) reports[host] = *report;
  fuzz::readEverything(list, reports);
  return 0;
}
