/*
 * Feeds a server list, the exits with keys and the route reports through the code that reads them,
 * and checks that the documents built from them parse again. The exits come from exitsWithKeys()
 * and not from a parameter, so a caller must put the account in place first.
 */
#include "list_consumers.h"

#include "directory/list_refresh.h"
#include "fuzz_support.h"
#include "routes/countries.h"
#include "routes/exit_keys.h"
#include "routes/route_names.h"
#include "v2/legacy.h"
#include "v2/state_doc.h"

namespace quorrel::fuzz {

namespace {

void readsBack(const json& doc, const char* what) {
  // Compares parsed values, so a writer that loses something fails even when its output parses.
  auto again = parseJSON(writeCompact(doc));
  require(again && *again == doc, what);
}

}  // namespace

void readEverything(const json& list, const ReportTable& reports) {
  (void)entryHosts(list);
  std::vector<json> exits = exitsWithKeys();
  for (const std::string& country : countries()) (void)codeOf(country);
  for (const json& exit : exits) (void)exitCountry(str(exit, "name"));

  std::vector<RouteRef> routes = buildRoutes(list, exits, reports);
  for (const RouteRef& route : routes) {
    (void)Title(*route);
    (void)routeID(*route);
    readsBack(v2routeJSON(*route), "a route entry reads back");
  }
  // The probe runs the first few candidates; its configuration is a file the
  // proxy core must read.
  std::vector<RouteRef> candidates(routes.begin(), routes.begin() + std::min<size_t>(routes.size(), 4));
  // One port per candidate, 20000 to 20003 at most; with no routes both lists are empty and the
  // configuration must still parse.
  std::vector<int> ports;
  for (size_t i = 0; i < candidates.size(); ++i) ports.push_back(20000 + static_cast<int>(i));
  auto config = parseJSON(writeIndented(probeConfig(candidates, ports)));
  require(config.has_value(), "the probe configuration reads back");

  forgetExitCodes();
  readsBack(v2state(), "the state document reads back");
  readsBack(stateJSON(), "the legacy state document reads back");
}

}  // namespace quorrel::fuzz
